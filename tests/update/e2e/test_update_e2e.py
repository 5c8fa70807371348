"""install_update end to end. A copy of the real program (nimbrel-update-e2e:
the automation build with its updater pointed at this test's HTTPS release
server) is asked through its page to install the release; the release is
update_restart_probe, signed with the minisign tool itself. The program
replaces its own executable and execs it; the probe, started in its place,
records how it was started. Two more cases: what killed downloads left
beside the program goes at its start, and a program whose file was deleted
refuses to install."""

import base64
import fcntl
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "e2e"))
from harness import (Sandbox, TrayWatcher, WebDriver, binary, check, program_window,  # noqa: E402
                     run_tests, wait_until)

VERSION = "9.0.0"


class ReleaseServer:
    """latest.json and the package over HTTPS on 127.0.0.1, with a key pair
    and a certificate made for this run."""

    def __init__(self, root, package_path):
        folder = os.path.join(root, "release")
        os.makedirs(folder)
        public, secret, signature = (os.path.join(folder, name) for name in ("key.pub", "key", "package.minisig"))
        run = lambda *args: subprocess.run(args, check=True, capture_output=True)  # noqa: E731
        run("minisign", "-G", "-W", "-p", public, "-s", secret)
        run("minisign", "-S", "-s", secret, "-m", package_path, "-x", signature, "-t", f"nimbrel {VERSION}")
        self.certificate, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "cert-key.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
            "-keyout", key, "-out", self.certificate)
        with open(public, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        with open(signature, "rb") as f:
            signature_text = base64.b64encode(f.read()).decode()
        with open(package_path, "rb") as f:
            self.package = f.read()

        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = {"/latest.json": server.manifest, f"/nimbrel-{VERSION}": server.package}.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.manifest = json.dumps({
            "version": VERSION, "notes": "Test release", "pub_date": "2025-03-01T12:00:00Z",
            "platforms": {"linux-x86_64": {"url": f"{self.url}/nimbrel-{VERSION}",
                                           "signature": signature_text}}}).encode()
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def read_record(path):
    """The probe's record once it is whole."""
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def test_install_update_replaces_the_running_program_in_place():
    with Sandbox() as sandbox:
        folder = os.path.join(sandbox.root, "opt", "nimbrel")
        os.makedirs(folder)
        program = os.path.join(folder, "nimbrel")
        shutil.copy2(binary("NIMBREL_UPDATE_E2E_BIN"), program)
        release = ReleaseServer(sandbox.root, binary("NIMBREL_UPDATE_PROBE_BIN"))
        with open(os.environ["NIMBREL_UPDATE_E2E_SETTINGS"], "w") as f:
            json.dump({"endpoint": f"{release.url}/latest.json", "pubkey": release.pubkey,
                       "ca_file": release.certificate}, f)
        record = os.path.join(sandbox.root, "record.json")
        sandbox.env.update(NIMBREL_PROBE_RECORD=record, NIMBREL_PROBE_MARK="same environment")
        sandbox.write_config(json.dumps({"debug_logging": True}))
        driver = WebDriver(sandbox, program)
        try:
            watcher.wait_item(len(watcher.items) + 1)
            pid = driver.program_pid()
            check(os.readlink(f"/proc/{pid}/exe") == program, f"pid {pid} runs {os.readlink(f'/proc/{pid}/exe')}")
            wait_until(lambda: program_window(pid), 10, "the window")

            checked = driver.call_native("check_for_update")
            check(checked == {"ok": True, "value": VERSION}, f"check_for_update: {checked}")

            # A successful install never replies: the page's call ends with
            # the program it was made to.
            outcome = {}

            def install():
                try:
                    outcome["reply"] = driver.call_native("install_update")
                except Exception as error:  # noqa: BLE001 - the session goes with the program
                    outcome["error"] = error
            threading.Thread(target=install, daemon=True).start()
            seen = wait_until(lambda: read_record(record), 60, "the new version to start", pump=watcher.pump)
            check("reply" not in outcome, f"install_update replied: {outcome}")

            check(seen["pid"] == pid, f"the new version runs as pid {seen['pid']}, not in place of {pid}")
            check(seen["exe"] == program and seen["argv0"] == program, f"started from {seen}")
            check(seen["argc"] == 1, f"started with arguments: {seen}")
            check(seen["mark"] == "same environment", f"environment not kept: {seen}")
            check(seen["descriptors"] == [0, 1, 2], f"descriptors leaked into the new version: {seen}")
            wait_until(lambda: program_window(pid) is None, 10, "the old program's window to go")

            with open(program, "rb") as f:
                check(f.read() == release.package, "the program's file is not the release")
            check(stat.S_IMODE(os.stat(program).st_mode) == 0o755, "the release is not mode 0755")
            check(os.listdir(folder) == ["nimbrel"], f"left in the folder: {os.listdir(folder)}")
            # The manifest is read by the page's own check when it starts, by
            # the check above and by the install.
            check(release.requests == ["/latest.json"] * 3 + [f"/nimbrel-{VERSION}"],
                  f"requests: {release.requests}")
            log = sandbox.log_text()
            for line in ("[INFO] cmd install_update: downloading",
                         f"[INFO] update downloaded: {len(release.package)} bytes in ",
                         "[INFO] update installed; restarting"):
                check(line in log, f"no {line!r} in the log:\n{log[-3000:]}")
        finally:
            driver.close()
            release.close()


class RunningCopy:
    """A copy of the program in a folder of its own, started with its page."""

    def __init__(self, sandbox, before_start=None):
        self.folder = os.path.join(sandbox.root, "opt", "nimbrel")
        os.makedirs(self.folder)
        self.path = os.path.join(self.folder, "nimbrel")
        shutil.copy2(binary("NIMBREL_UPDATE_E2E_BIN"), self.path)
        self.release = ReleaseServer(sandbox.root, binary("NIMBREL_UPDATE_PROBE_BIN"))
        with open(os.environ["NIMBREL_UPDATE_E2E_SETTINGS"], "w") as f:
            json.dump({"endpoint": f"{self.release.url}/latest.json", "pubkey": self.release.pubkey,
                       "ca_file": self.release.certificate}, f)
        sandbox.write_config(json.dumps({"debug_logging": True}))
        if before_start:
            before_start(self)
        self.driver = WebDriver(sandbox, self.path)
        watcher.wait_item(len(watcher.items) + 1)
        self.pid = self.driver.program_pid()
        wait_until(lambda: program_window(self.pid), 10, "the window")

    def answers(self):
        """The window still answers: its check finds the release."""
        checked = self.driver.call_native("check_for_update")
        check(checked == {"ok": True, "value": VERSION}, f"check_for_update: {checked}")

    def close(self):
        self.driver.close()
        self.release.close()


def test_start_removes_what_killed_downloads_left_and_nothing_else():
    with Sandbox() as sandbox:
        kept = [".nimbrel.update-Ab12C", ".nimbrel.update-Ab12Cd7", ".other.update-Ab12Cd", "notes.txt"]
        held = {}

        def leave_files(copy):
            leftover = os.path.join(copy.folder, ".nimbrel.update-Ab12Cd")
            with open(leftover, "wb") as f:
                f.write(b"\x7fELF half a package")
            os.chmod(leftover, 0o600)
            for name in kept:
                with open(os.path.join(copy.folder, name), "w") as f:
                    f.write("kept")
            # Another copy's download in progress: its file is locked.
            live = os.path.join(copy.folder, ".nimbrel.update-Live01")
            held["file"] = open(live, "wb")
            fcntl.flock(held["file"], fcntl.LOCK_EX)
            held["leftover"] = leftover

        copy = RunningCopy(sandbox, leave_files)
        try:
            # The setup hook runs before any call of the page is served.
            copy.answers()
            left = sorted(os.listdir(copy.folder))
            check(left == sorted(kept + [".nimbrel.update-Live01", "nimbrel"]), f"left in the folder: {left}")
            log = sandbox.log_text()
            line = f"[INFO] update: removed an unfinished download {held['leftover']}\n"
            check(line in log, f"no {line!r} in the log:\n{log[-3000:]}")
        finally:
            held["file"].close()
            copy.close()


def test_install_is_refused_when_the_running_file_was_deleted():
    with Sandbox() as sandbox:
        copy = RunningCopy(sandbox)
        try:
            os.remove(copy.path)
            reply = copy.driver.call_native("install_update")
            expected = (f"the running program's file {copy.path} was deleted or replaced; "
                        "start the program again before installing an update")
            check(reply == {"ok": False, "error": expected}, f"install_update: {reply}")
            check(os.listdir(copy.folder) == [], f"left in the folder: {os.listdir(copy.folder)}")
            check(f"/nimbrel-{VERSION}" not in copy.release.requests, f"requests: {copy.release.requests}")
            copy.answers()
        finally:
            copy.close()


if __name__ == "__main__":
    # One watcher owns the tray's bus name for every test; each program adds
    # an item.
    watcher = TrayWatcher()
    run_tests(test_install_update_replaces_the_running_program_in_place,
              test_start_removes_what_killed_downloads_left_and_nothing_else,
              test_install_is_refused_when_the_running_file_was_deleted)
