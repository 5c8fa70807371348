""""Quit" while an upload hangs on a stalled hub ends the program at once
with status 0; the row stays "uploading" and the next start queues it
again."""

import json
import os
import socket
import threading

from harness import Keyring, Program, Sandbox, TrayWatcher, binary, check, run_tests, wait_until


class StalledHub:
    """An HTTP server on 127.0.0.1 that reads each request and never answers."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.requests = []
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in head[1:])}
        self.requests.append((head[0], headers))
        # Hold the connection: the upload waits for a reply that never comes.

    def uploads(self):
        return [r for r in self.requests if r[0].startswith("POST /samples ")]

    def close(self):
        self.server.close()
        for conn in self.connections:
            conn.close()


def test_quit_during_a_stalled_upload_exits_0_and_the_next_start_requeues_the_row():
    with Sandbox() as sandbox:
        watcher = TrayWatcher()
        hub = StalledHub()
        keyring = Keyring(sandbox)
        folder = os.path.join(sandbox.root, "results")
        os.makedirs(folder)
        program = None
        try:
            keyring.store_token("test-token")
            sandbox.write_config(json.dumps({"hub_url": hub.url, "folders": [folder]}))
            program = Program(sandbox, binary("NIMBREL_BIN"))
            tray = watcher.wait_item(program=program)
            # A file that appears while the program runs is queued and uploaded.
            with open(os.path.join(folder, "sample-1.gcd"), "wb") as f:
                f.write(os.urandom(2048))
            upload = wait_until(lambda: hub.uploads(), 30, "the upload to reach the hub",
                                pump=watcher.pump)
            check(upload[0][1].get("authorization") == "Bearer test-token", f"headers {upload}")
            rows = sandbox.db_rows()
            check([r["status"] for r in rows.values()] == ["uploading"], f"rows {rows}")

            tray.click("Quit")
            status = program.wait(5, pump=watcher.pump)
            check(status == 0, f"exit status {status}; stderr:\n{program.stderr()}")
            (sha, row), = sandbox.db_rows().items()
            check(row["status"] == "uploading", f"row after quit {row}")

            # Next start, without a hub to upload to: the row is queued again,
            # attempts unchanged, no retry time.
            sandbox.write_config(json.dumps({"hub_url": "", "folders": [folder]}))
            watcher.items.clear()
            program = Program(sandbox, binary("NIMBREL_BIN"))
            tray = watcher.wait_item(program=program)
            after = sandbox.db_rows()[sha]
            check(after == {"status": "queued", "attempts": row["attempts"], "next_retry_at": None},
                  f"row after restart {after}")
            tray.click("Quit")
            check(program.wait(5, pump=watcher.pump) == 0, "second quit")
        finally:
            if program is not None:
                program.kill()
            keyring.close()
            hub.close()


if __name__ == "__main__":
    run_tests(test_quit_during_a_stalled_upload_exits_0_and_the_next_start_requeues_the_row)
