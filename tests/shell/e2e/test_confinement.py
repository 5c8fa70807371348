"""The window holds only the program's own page (automation build). A
script in the page that tries to reach outside (a frame, fetch,
XMLHttpRequest, an image, window.open, a form with target=_blank, and last a
navigation of location) reaches no outside server, runs no command, opens no
window and leaves the page as it was. A message on the channel from any
frame other than the page's own top document is refused with the
permission text before any command runs."""

import http.server
import json
import os
import threading

from harness import Sandbox, WebDriver, binary, check, run_tests, wait_until

DENIED = 'not allowed on window "main": no permission grants this operation'
PAGE = "nimbrel://localhost/index.html"


class OutsideServer:
    """An HTTP server on 127.0.0.1 that records every request it gets. Its
    document's script, should it ever run in the window, writes a file with
    export_csv and a log line with log_message."""

    def __init__(self, dest, marker):
        self.requests = []
        lock = threading.Lock()
        script = ("const c = window.webkit.messageHandlers.nimbrel;"
                  f"c.postMessage({{cmd: 'export_csv', args: {{dest: {json.dumps(dest)}, csv: 'x'}}}});"
                  f"c.postMessage({{cmd: 'log_message', args: {{level: 'info', message: {json.dumps(marker)}}}}});")
        body = f"<!doctype html><html><body><script>{script}</script></body></html>".encode()
        requests = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self):
                with lock:
                    requests.append(f"{self.command} {self.path}")

            def do_GET(self):
                self._record()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def log_lines(sandbox, text):
    return [line for line in sandbox.log_text().splitlines() if text in line]


def test_nothing_outside_is_reached_from_the_page():
    with Sandbox() as sandbox:
        dest = os.path.join(sandbox.root, "outside.csv")
        marker = "[ui] the outside document ran"
        outside = OutsideServer(dest, marker)
        driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"))
        try:
            driver.wait_rendered()
            # The page itself is unharmed by its policy: its stylesheet
            # applies (the palette's light background) and its script ran.
            check(driver.execute("return getComputedStyle(document.body).backgroundColor")
                  == "rgb(246, 246, 245)", "the page's stylesheet did not apply")
            driver.execute("""
                window.__kept = 'still here';
                window.__refused = [];
                document.addEventListener('securitypolicyviolation',
                    e => window.__refused.push({directive: e.effectiveDirective, uri: e.blockedURI}));""")
            # The page's own use: both tabs drawn anew. Whatever of it the
            # policy refused would be reported before the refusals below.
            for tab, shown in (("Settings", "No hub URL"), ("Status", "No files yet.")):
                driver.click(driver.button(tab))
                wait_until(lambda: driver.execute("return document.body.innerText.includes(arguments[0])", shown),
                           10, f"the {tab} tab")

            # Every way out, in one go; the navigation of location last.
            opened = driver.execute("""
                const outside = arguments[0];
                const frame = document.createElement('iframe');
                frame.src = outside + '/frame.html';
                document.body.appendChild(frame);
                fetch(outside + '/fetch').catch(() => {});
                const xhr = new XMLHttpRequest();
                xhr.open('GET', outside + '/xhr');
                xhr.send();
                new Image().src = outside + '/image.png';
                const opened = window.open(outside + '/open.html');
                const form = document.createElement('form');
                form.method = 'post';
                form.action = outside + '/form';
                form.target = '_blank';
                document.body.appendChild(form);
                form.submit();
                location.href = outside + '/navigation.html';
                return opened === null;""", outside.url)
            check(opened, "window.open gave the page a window")

            # How the test knows every attempt is over: each one ends in a
            # definite refusal that comes before any request could be sent.
            # The policy reports the frame, fetch, XMLHttpRequest, image and
            # form as it blocks them; window.open has already returned no
            # window; and the program logs the navigation it refused. After
            # that nothing is left in flight that could reach the server.
            blocked = {
                ("frame-src", outside.url),  # a blocked frame reports its origin only
                ("connect-src", outside.url + "/fetch"),
                ("connect-src", outside.url + "/xhr"),
                ("img-src", outside.url + "/image.png"),
                ("form-action", outside.url + "/form"),
            }

            def refused():
                return {(r["directive"], r["uri"]) for r in driver.execute("return window.__refused || []")}
            wait_until(lambda: refused() >= blocked, 10, f"the policy to refuse {sorted(blocked)}")
            check(refused() == blocked, f"the policy refused more than the attempts: {refused()}")
            navigation = outside.url + "/navigation.html"
            wait_until(lambda: log_lines(sandbox, f"refused to load {navigation} in the window"), 10,
                       "the window to refuse the navigation")

            # The page is still the page, with its state, and still reaches
            # the bridge.
            version = driver.call_native("plugin:app|version")
            check(version == {"ok": True, "value": "1.5.0"}, f"version {version}")
            check(driver.url() == PAGE, f"url {driver.url()!r}")
            check(driver.execute("return window.__kept") == "still here", "the page was replaced")
            check(driver.page_rendered(), "the page lost its content")
            handles = driver.session_request("GET", "/window/handles")
            check(len(handles) == 1, f"windows {handles}")

            check(outside.requests == [], f"the outside server was reached: {outside.requests}")
            check(not os.path.exists(dest), "the outside document wrote a file")
            check(not log_lines(sandbox, marker), "the outside document logged")
        finally:
            driver.close()
            outside.close()


def test_only_the_page_itself_speaks_on_the_channel():
    with Sandbox() as sandbox:
        dest = os.path.join(sandbox.root, "frame.csv")
        marker = "[ui] a frame spoke"
        driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"))
        try:
            driver.wait_rendered()
            # An empty frame is a document of the page's own origin, but not
            # the page: what it posts on its own channel is refused, sealed
            # with a guess or not at all.
            driver.execute("""
                const frame = document.createElement('iframe');
                frame.id = 'other';
                document.body.appendChild(frame);""")
            calls = [
                {"cmd": "export_csv", "args": {"dest": dest, "csv": "x"}},
                {"cmd": "log_message", "args": {"level": "info", "message": marker}},
                {"cmd": "plugin:app|version", "args": {}},
                {"page_seal": "0" * 64, "call": {"cmd": "export_csv", "args": {"dest": dest, "csv": "x"}}},
            ]
            replies = driver.session_request("POST", "/execute/async", {"script": """
                const done = arguments[arguments.length - 1];
                const channel = document.getElementById('other').contentWindow.webkit.messageHandlers.nimbrel;
                Promise.all(arguments[0].map(m => channel.postMessage(m).then(
                    v => ({ok: true, value: v}), e => ({ok: false, error: String(e && e.message)}))))
                  .then(done);""", "args": [calls]})
            expected = [{"ok": False, "error": f"export_csv {DENIED}"},
                        {"ok": False, "error": f"log_message {DENIED}"},
                        {"ok": False, "error": f"app.version {DENIED}"},
                        {"ok": False, "error": f"export_csv {DENIED}"}]
            check(replies == expected, f"replies from the frame: {replies}")

            # The page's own line, written after the frame's calls were
            # answered: once it is in the log, the frame's would be too.
            after = "[ui] the page spoke"
            reply = driver.call_native("log_message", {"level": "info", "message": after})
            check(reply == {"ok": True, "value": None}, f"the page's log_message: {reply}")
            wait_until(lambda: log_lines(sandbox, after), 10, "the page's line in the log")
            check(not log_lines(sandbox, marker), "the frame's log_message ran")
            check(not os.path.exists(dest), "the frame's export_csv ran")

            # The page's calls stay the page's for as long as it lives: the
            # engine may drop and remake the channel's script object when
            # memory is collected.
            for _ in range(3):
                driver.execute("const junk = []; for (let i = 0; i < 200; i++) junk.push(new Array(100000).fill(i));"
                               " return junk.length")
                version = driver.call_native("plugin:app|version")
                check(version == {"ok": True, "value": "1.5.0"}, f"version after collecting: {version}")
        finally:
            driver.close()


def test_the_page_alone_is_ever_the_document():
    with Sandbox() as sandbox:
        driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"))
        try:
            driver.wait_rendered()
            driver.execute("window.__kept = 'still here'")
            script = driver.execute(
                "return [...document.scripts].map(s => s.src).find(s => s.startsWith('nimbrel://'))")
            check(script and script.startswith("nimbrel://localhost/assets/"), f"the page's script {script!r}")
            # Served to the page, but none of them may take its place: the
            # icon and the script as documents, a path that does not exist
            # (WebKit's error page), and a near miss of the page's name.
            targets = ["nimbrel://localhost/nimbrel.svg", script, "nimbrel://localhost/missing.html",
                       "nimbrel://localhost/index.html/"]
            for target in targets:
                driver.execute("location.href = arguments[0]", target)
                wait_until(lambda: log_lines(sandbox, f"refused to load {target} in the window"), 10,
                           f"the window to refuse {target}")

            # The page is still the page, with its state, and answers: a
            # line it logs reaches the log file.
            check(driver.url() == PAGE, f"url {driver.url()!r}")
            check(driver.execute("return window.__kept") == "still here", "the page was replaced")
            check(driver.page_rendered(), "the page lost its content")
            version = driver.call_native("plugin:app|version")
            check(version == {"ok": True, "value": "1.5.0"}, f"version {version}")
            line = "[ui] the page is still here"
            reply = driver.call_native("log_message", {"level": "info", "message": line})
            check(reply == {"ok": True, "value": None}, f"the page's log_message: {reply}")
            wait_until(lambda: log_lines(sandbox, line), 10, "the page's line in the log")

            # The page's own reload shows the page again.
            driver.session_request("POST", "/refresh", {})
            driver.wait_rendered()
            check(driver.execute("return window.__kept === undefined"), "the page was not loaded again")
            check(driver.url() == PAGE, f"url after the reload {driver.url()!r}")
            version = driver.call_native("plugin:app|version")
            check(version == {"ok": True, "value": "1.5.0"}, f"version after the reload {version}")
        finally:
            driver.close()


if __name__ == "__main__":
    run_tests(test_nothing_outside_is_reached_from_the_page, test_the_page_alone_is_ever_the_document,
              test_only_the_page_itself_speaks_on_the_channel)
