"""The window "main" driven through WebKitWebDriver (automation build): it
opens at 620 x 640 titled "Nimbrel" on the embedded page; the page's channel
admits what the permission table grants and refuses the rest; events from a
worker reach the page; a real close request hides the window and "Show
Nimbrel" brings back the same page; dialogs and reveal work."""

import json
import os
import subprocess
import threading

from harness import (Display, FakeFileManager, NotificationServer, Sandbox, TrayWatcher, WebDriver, binary, check, is_mapped, program_window,
                     run_tests, wait_until, x_window_info, x_window_title)


def test_window_page_channel_and_hide_on_close():
    with Sandbox() as sandbox:
        # The test drags with the pointer: on a display of its own.
        sandbox.add(Display(sandbox))
        folder = os.path.join(sandbox.root, "results")
        os.makedirs(folder)
        sandbox.write_config(json.dumps({"folders": [folder]}))
        watcher = TrayWatcher()
        files = FakeFileManager()
        driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"))
        try:
            tray = watcher.wait_item()
            pid = driver.program_pid()

            # The embedded page, rendered.
            check(driver.url() == "nimbrel://localhost/index.html", f"url {driver.url()!r}")
            driver.wait_rendered()

            # The view is set up lean: none of a browser's WebGL, web storage
            # or media, and no compositing (WebGL is what it would need).
            lean = driver.execute(
                "return {webgl: !!document.createElement('canvas').getContext('webgl'),"
                " storage: window.localStorage === null || window.localStorage === undefined,"
                " audio: typeof window.AudioContext}")
            check(lean == {"webgl": False, "storage": True, "audio": "undefined"}, f"features {lean}")

            # The window itself, as X sees it.
            window = wait_until(lambda: program_window(pid), 10, "the window")
            check(x_window_title(window) == "Nimbrel", f"title {x_window_title(window)!r}")
            info = x_window_info(window)
            check((info["Width"], info["Height"]) == ("620", "640"), f"size {info}")
            check(is_mapped(window), "the window is not shown")

            # The channel: a granted shell operation, refused ones, and the
            # program's own commands (none named like this one).
            version = driver.call_native("plugin:app|version")
            check(version == {"ok": True, "value": "1.5.0"}, f"version {version}")
            for cmd, args in (("plugin:window|set_title", {"value": "x"}),
                              ("plugin:window|close", {}),
                              ("plugin:updater|check", {}),
                              ("plugin:autostart|enable", {}),
                              ("plugin:log|log", {"level": 3, "message": "x"})):
                reply = driver.call_native(cmd, args)
                check(not reply["ok"] and "not allowed" in reply["error"], f"{cmd}: {reply}")
            reply = driver.call_native("plugin:opener|open_url", {"url": "file:///etc/passwd"})
            check(not reply["ok"] and "scope" in reply["error"], f"open_url file: {reply}")
            reply = driver.call_native("no_such_command", {})
            check(reply == {"ok": False, "error": "command no_such_command not found"}, f"{reply}")
            check(driver.call_native("plugin:notification|is_permission_granted")["value"] is True,
                  "notifications not granted")
            check(driver.call_native("plugin:event|listen", {"event": "files-changed"})["ok"],
                  "listen refused")

            # The page shows the version the shell reports (on its Settings
            # tab, when the page has tabs).
            driver.execute("const b = [...document.querySelectorAll('button')]"
                           ".find(b => b.textContent.trim() === 'Settings'); if (b) b.click();")
            wait_until(lambda: driver.execute("return document.body.innerText.includes('1.5.0')"),
                       10, "the version on the page")
            # Back to the Status tab, which listens to "files-changed" while shown.
            driver.execute("[...document.querySelectorAll('button')]"
                           ".find(b => b.textContent.trim() === 'Status').click();")
            status_shown = "return document.querySelector('[aria-current=page]')?.textContent === 'Status'"
            wait_until(lambda: driver.execute(status_shown), 10, "the Status tab")

            # An event from a worker thread reaches the listening page: a new
            # file in the monitored folder makes the scanner emit
            # "files-changed".
            driver.execute("""
                window.__seen = [];
                const deliver = window.__nimbrel_event;
                window.__nimbrel_event = (name, payload) => {
                  window.__seen.push(name);
                  if (deliver) deliver(name, payload);
                };""")
            with open(os.path.join(folder, "sample.gcd"), "wb") as f:
                f.write(b"GCD" * 100)
            wait_until(lambda: "files-changed" in driver.execute("return window.__seen"), 20,
                       "files-changed to reach the page", pump=watcher.pump)

            # A real close request hides the window; the page stays as it was.
            driver.execute("window.__kept = 'still here'; return true")
            subprocess.run([binary("NIMBREL_WM_CLOSE_BIN"), str(window)], check=True)
            wait_until(lambda: not is_mapped(window), 10, "the window to hide", pump=watcher.pump)
            check(driver.execute("return 1 + 1") == 2, "the page is gone")
            check(os.path.exists(f"/proc/{pid}"), "the program ended on close")

            tray.click("Show Nimbrel")
            wait_until(lambda: is_mapped(window), 10, "the window to show again", pump=watcher.pump)
            check(driver.execute("return window.__kept") == "still here", "the page was reloaded")
            check(driver.execute(status_shown), "the page no longer shows what it showed")

            # A file dropped on the window does not replace the page: the view
            # takes no drops, so it never even asks for the file.
            dropped = os.path.join(sandbox.root, "dropped.txt")
            with open(dropped, "w") as f:
                f.write("not for the page")
            drag_log = os.path.join(sandbox.root, "drag.out")
            with open(drag_log, "w") as out:
                source = subprocess.Popen(
                    ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "drag_source.py"),
                     "file://" + dropped], env=sandbox.env, stdout=out, stderr=subprocess.STDOUT)
            try:
                def drag_output():
                    with open(drag_log) as f:
                        return f.read()
                wait_until(lambda: "READY" in drag_output(), 10, "the drag source")
                subprocess.run(["xdotool", "windowmove", str(window), "400", "50"], check=True)
                subprocess.run(["xdotool", "windowraise", str(window)], check=True)
                # The drop point lies on our window, raised above the rest.
                info = x_window_info(window)
                left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
                check(left <= 700 < left + int(info["Width"]) and top <= 300 < top + int(info["Height"]),
                      f"the drop point is not on the window: {info}")
                # Each move waits until the drag has handled the pointer
                # there; the button is let go once it would drop on our
                # window.
                subprocess.run(["xdotool", "mousemove", "1150", "650", "mousedown", "1"], check=True)
                subprocess.run(["xdotool", "mousemove", "1100", "300"], check=True)
                wait_until(lambda: "BEGIN" in drag_output(), 10, "the drag to begin")
                for x in (1000, 900, 800, 700):
                    subprocess.run(["xdotool", "mousemove", str(x), "300"], check=True)
                    at = wait_until(lambda: [line.split() for line in drag_output().splitlines()
                                             if line.startswith(f"AT {x} 300 ")], 10,
                                    f"the drag to reach {x}, 300")
                check(int(at[-1][3]) == window, f"the drag at 700, 300 would drop on {at[-1][3]}, not {window}")
                subprocess.run(["xdotool", "mouseup", "1"], check=True)
                wait_until(lambda: "END" in drag_output(), 10, "the drag to end")
                check("DATA" not in drag_output(), f"the view accepted the dropped file: {drag_output()}")
            finally:
                source.kill()
                source.wait()
            check(driver.url() == "nimbrel://localhost/index.html", f"url after drop {driver.url()!r}")
            check(driver.execute("return window.__kept") == "still here", "the page was replaced")

            # The dialogs open over the window and report a close as "no".
            for cmd, args, title, cancelled in (
                    ("plugin:dialog|message",
                     {"message": "Remove it?", "title": "Confirm removal", "kind": "warning",
                      "buttons": "YesNo"}, "Confirm removal", False),
                    ("plugin:dialog|open",
                     {"directory": True, "multiple": False, "title": "Add monitored folder"},
                     "Add monitored folder", None)):
                result = {}
                call = threading.Thread(target=lambda: result.update(driver.call_native(cmd, args)))
                call.start()
                dialog = wait_until(lambda: program_window(pid, title), 10, f"the dialog {title!r}")
                wait_until(lambda: is_mapped(dialog), 10, f"{title!r} to show")
                subprocess.run([binary("NIMBREL_WM_CLOSE_BIN"), str(dialog)], check=True)
                call.join(10)
                check(result == {"ok": True, "value": cancelled}, f"{cmd}: {result}")

            # Reveal asks the file manager to show the file; a missing file
            # is an error.
            target = os.path.join(folder, "sample.gcd")
            reply = driver.call_native_pumping("plugin:opener|reveal_item_in_dir", {"path": target},
                                               watcher.pump)
            check(reply == {"ok": True, "value": None}, f"reveal: {reply}")
            check(files.shown == [("ShowItems", ["file://" + target])], f"{files.shown}")
            reply = driver.call_native("plugin:opener|reveal_item_in_dir",
                                       {"path": os.path.join(folder, "gone.gcd")})
            check(not reply["ok"], f"reveal of a missing file: {reply}")

            # A notification from the page reaches the desktop's server.
            notifications = NotificationServer(sandbox)
            try:
                reply = driver.call_native("plugin:notification|notify",
                                           {"title": "Nimbrel", "body": "Update 9.9.9 available"})
                check(reply == {"ok": True, "value": None}, f"notify: {reply}")
                calls = notifications.calls()
                check(len(calls) == 1 and '"Nimbrel"' in calls[0] and
                      '"Update 9.9.9 available"' in calls[0], f"notifications {calls}")
            finally:
                notifications.close()

            # A document that is not our own page gets no shell operation.
            # The window shows no other page, so here it is an empty frame
            # inside ours, posting on its own channel.
            reply = driver.session_request("POST", "/execute/async", {"script": """
                const done = arguments[arguments.length - 1];
                const frame = document.createElement('iframe');
                document.body.appendChild(frame);
                frame.contentWindow.webkit.messageHandlers.nimbrel
                  .postMessage({cmd: 'plugin:app|version', args: {}})
                  .then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e && e.message)}));""",
                "args": []})
            check(not reply["ok"] and "not allowed" in reply["error"], f"another document: {reply}")
        finally:
            driver.close()


if __name__ == "__main__":
    run_tests(test_window_page_channel_and_hide_on_close)
