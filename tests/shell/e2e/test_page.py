"""The page in the real window (automation build) against the fake hub, the
keyring and the notification server: a fresh start, the Settings tab setting
Nimbrel up (hub URL, token, a folder through the native picker), files
walking to "Submitted to LIMS", the detail view of a control sample, the CSV
export through the native save dialog, and "Clear local data…". axe-core
checks each view in light and dark, and screenshots of each are saved for a
reviewer."""

import json
import os
import sqlite3
from datetime import datetime
from zoneinfo import ZoneInfo

from harness import (Accessibility, Display, FakeFileManager, FakeHubServer, Keyring, NativeDialog,
                     NotificationServer, Sandbox, TestFailure, TrayWatcher, WebDriver, binary, check, run_tests,
                     wait_until)

# A zone half an hour off UTC, so that the CSV's offsets prove themselves.
ZONE = "Asia/Kolkata"
TOKEN = "demo-token"
EMPTY_TEXT = "No files yet. Add a monitored folder in Settings — new .gcd files appear here."
CONNECT_TEXT = "Connect Nimbrel to your hub in Settings to start uploading."

# The colour pairs of the fixed palette that fall short of WCAG AA contrast
# for small text; axe reports them and the palette is kept as it is.
PALETTE = {
    "light": {"#f6f6f5": "bg", "#ffffff": "surface", "#1c1c1c": "text", "#8a8a8a": "text-light",
              "#e4e4e1": "border", "#f0f0ec": "border-subtle", "#2c2c2c": "accent",
              "#2d6a4f": "green", "#edf5f0": "green-bg", "#9b2c2c": "red", "#fbeeee": "red-bg",
              "#3f5b8b": "blue", "#eef1f7": "blue-bg", "#b7791f": "amber", "#fdf7ec": "amber-bg"},
    "dark": {"#1b1b1d": "bg", "#252527": "surface", "#ececec": "text", "#8e8e93": "text-light",
             "#3a3a3c": "border", "#2c2c2e": "border-subtle", "#e6e6e6": "accent",
             "#57b088": "green", "#1f2c26": "green-bg", "#e08a8a": "red", "#2e1e1e": "red-bg",
             "#8aa2d4": "blue", "#1f2634": "blue-bg", "#d9a441": "amber", "#2b2416": "amber-bg"},
}


class Window:
    """The page seen through WebDriver, with the program's pid and the
    accessibility bus for its native dialogs."""

    def __init__(self, sandbox, env, watcher, a11y):
        self.driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"), env=env)
        self.watcher = watcher
        self.a11y = a11y
        self.home = os.path.basename(env["HOME"])
        self.pid = self.driver.program_pid()
        self.driver.wait_rendered()

    def wait_text(self, text, timeout=20):
        wait_until(lambda: self.driver.execute("return document.body.innerText.includes(arguments[0])", text),
                   timeout, f"the page to show {text!r}", pump=self.watcher.pump)

    def press(self, text):
        self.driver.click(self.driver.button(text))

    def row_names(self):
        return self.driver.execute(
            "return [...document.querySelectorAll('.row-name')].map(e => e.textContent)")

    def badges(self):
        return self.driver.execute(
            "return [...document.querySelectorAll('.row .badge')].map(e => e.textContent)")

    def dialog(self, title):
        return NativeDialog(self.a11y, self.pid, title, pump=self.watcher.pump)

    def choose_folder(self, path):
        """Answers the GTK folder picker as a user would: leave the Recent
        list for the home folder (typed locations are not taken there; the
        path bar shows the home folder once it is left), type the folder
        into the location field, and press Return."""
        dialog = self.dialog("Select Folder")
        Atspi = self.a11y.Atspi
        dialog.until(["alt+Home"], lambda: self.a11y.find(dialog.accessible, Atspi.StateType.CHECKED,
                                                          role=Atspi.Role.TOGGLE_BUTTON, name=self.home),
                     "the home folder in the path bar")
        dialog.type_text(path + "/", open_keys=["ctrl+l"])
        dialog.answer("Return")

    def save_as(self, title, path):
        """Answers a GTK save dialog by typing the whole path over the
        proposed name."""
        dialog = self.dialog(title)
        dialog.type_text(path)
        dialog.answer("Return")

    def answer_yes(self, title):
        self.dialog(title).answer("alt+y")

    def axe(self, what, scheme, known):
        """Runs axe-core on the page as it stands; fails on every violation
        but the contrast of fixed palette pairs, which go into `known`."""
        with open(os.environ["NIMBREL_AXE_JS"]) as f:
            source = f.read()
        self.driver.execute(source + "\nreturn true;")
        result = self.driver.session_request("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations']})
              .then(r => done(r.violations.map(v => ({id: v.id, help: v.help, nodes: v.nodes.map(n => ({
                 target: n.target.join(' '), html: n.html.slice(0, 120),
                 data: (n.any[0] || {}).data || null}))}))), e => done({error: String(e)}));""",
            "args": []})
        check(not isinstance(result, dict), f"axe failed on {what}: {result}")
        problems = []
        for violation in result:
            for node in violation["nodes"]:
                data = node["data"] or {}
                if violation["id"] == "color-contrast":
                    fg, bg = data.get("fgColor", ""), data.get("bgColor", "")
                    names = PALETTE[scheme]
                    if fg in names and bg in names:
                        known.add((scheme, names[fg], names[bg], fg, bg, data.get("contrastRatio")))
                        continue
                problems.append(f"{violation['id']} ({violation['help']}) at {node['target']}: "
                                f"{node['html']} {data}")
        check(not problems, f"axe on {what} ({scheme}):\n" + "\n".join(problems))

    def shot(self, name):
        folder = os.environ["NIMBREL_SCREENSHOT_DIR"]
        os.makedirs(folder, exist_ok=True)
        self.driver.screenshot(os.path.join(folder, name + ".png"))

    def close(self):
        self.driver.close()


def rows_by_type(sandbox):
    db = sqlite3.connect(f"file:{os.path.join(sandbox.data_dir, 'nimbrel.db')}?mode=ro", uri=True,
                         timeout=5)
    try:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute("SELECT * FROM files ORDER BY rowid")]
    finally:
        db.close()


def local_iso(text):
    moment = datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(ZoneInfo(ZONE))
    return moment.isoformat(timespec="seconds")


def check_views_with_rows(window, scheme, control, known):
    """axe on the Status tab with rows, its open status popup and the
    control sample's detail view (results with QC bars); screenshots of the
    tab and the detail view."""
    driver = window.driver
    window.axe("the Status tab with rows", scheme, known)
    window.shot(f"status-{scheme}")
    window.press("All status (3) ▾")
    window.wait_text("Select all")
    window.axe("the status popup", scheme, known)
    window.press("Cancel")
    driver.click(driver.button(f"{control['sample_name']} demo-sequence · row {control['batch_row']}"))
    window.wait_text("QC PASSED")
    check(len(driver.find_all(".qc-bar")) == 2, "QC bars in the detail view")
    window.axe("the detail view of a control sample", scheme, known)
    window.shot(f"detail-{scheme}")
    window.press("← Back")


def test_the_page_sets_up_follows_exports_and_clears():
    with Sandbox() as sandbox:
        # The test types into native dialogs: on a display of its own, with
        # the dialogs read through the accessibility bus.
        sandbox.add(Display(sandbox))
        a11y = sandbox.add(Accessibility(sandbox))
        env = dict(sandbox.env, TZ=ZONE, GTK_THEME="Adwaita")
        folder = os.path.join(sandbox.root, "results")
        os.makedirs(folder)
        watcher = TrayWatcher()
        files = FakeFileManager()
        keyring = Keyring(sandbox)
        notifications = NotificationServer(sandbox)
        hub = FakeHubServer(sandbox, TOKEN)
        known = set()
        window = None
        try:
            window = Window(sandbox, env, watcher, a11y)
            driver = window.driver
            watcher.wait_item()

            # A fresh start: no files, and the banner asks for the hub.
            window.wait_text(EMPTY_TEXT)
            window.wait_text(CONNECT_TEXT)
            window.axe("the empty Status tab", "light", known)

            # Settings: the hub URL is saved when the field is left.
            window.press("Settings")
            window.wait_text("No hub URL")
            driver.type(driver.find("#hub-url"), hub.url + "/")
            driver.type(driver.find("#hub-url"), "\uE004")  # Tab: the field loses the focus
            config = os.path.join(sandbox.config_dir, "config.json")
            wait_until(lambda: os.path.exists(config) and json.load(open(config))["hub_url"] == hub.url,
                       10, "the hub URL in config.json", pump=watcher.pump)
            window.wait_text("No token")

            # The token, verified against the hub.
            driver.type(driver.find("#token"), TOKEN)
            window.press("Verify & save")
            window.wait_text("Token verified and saved.")
            window.wait_text("Connected")
            check(driver.text("label[for=token]").lower() == "token · saved · read-write",
                  f"token label {driver.text('label[for=token]')!r}")

            # A monitored folder through the native folder picker; it already
            # holds two files.
            for n in range(1, 3):
                with open(os.path.join(folder, f"sample-{n}.gcd"), "wb") as f:
                    f.write(os.urandom(1024 + n))
            window.press("Add folder…")
            window.choose_folder(folder)
            window.wait_text(folder)
            wait_until(lambda: json.load(open(config))["folders"] == [folder], 10,
                       "the folder in config.json", pump=watcher.pump)
            window.axe("the Settings tab", "light", known)
            window.shot("settings-light")

            # Files found at first watch wait for "Submit all".
            window.press("Status")
            window.wait_text("Found 2 existing files not yet submitted.")
            check(window.badges() == ["Detected"] * 2, f"badges {window.badges()}")
            window.press("Submit all")
            # A file written now is new to a watched folder: queued at once.
            # The fake hub makes the third upload a control sample.
            with open(os.path.join(folder, "sample-3.gcd"), "wb") as f:
                f.write(os.urandom(1027))
            wait_until(lambda: len(window.row_names()) == 3, 30, "the new file in the list",
                       pump=watcher.pump)
            try:
                wait_until(lambda: window.badges() == ["Submitted to LIMS"] * 3, 60,
                           "every row to reach Submitted to LIMS", pump=watcher.pump)
            except TestFailure as failure:
                raise TestFailure(f"{failure}: {window.badges()}; the hub said:\n{hub.output()}") from None
            rows = rows_by_type(sandbox)
            control = next(r for r in rows if r["sample_type"] == "control")
            sample = next(r for r in rows if r["sample_type"] != "control")
            check_views_with_rows(window, "light", control, known)

            # Export the control and a plain sample.
            for r in (control, sample):
                driver.click(driver.find(f"input[aria-label={json.dumps('Select ' + r['sample_name'])}]"))
            window.press("Export CSV (2)")
            dest = os.path.join(sandbox.root, "export.csv")
            window.save_as("Export samples", dest)
            wait_until(lambda: os.path.exists(dest), 15, "the CSV file", pump=watcher.pump)
            wait_until(lambda: files.shown, 10, "the file manager to show the export", pump=watcher.pump)
            check(files.shown[-1] == ("ShowItems", ["file://" + dest]), f"{files.shown}")
            listed = window.row_names()
            order = [r for name in listed for r in (control, sample) if r["sample_name"] == name]
            with open(dest, newline="") as f:
                written = f.read()
            check(written == expected_csv_in(order), f"CSV:\n{written!r}\nexpected:\n{expected_csv_in(order)!r}")

            # The same views in the dark: GTK's dark theme variant is what
            # WebKitGTK reports to the page as prefers-color-scheme: dark.
            window.close()
            window = None
            watcher.items.clear()
            window = Window(sandbox, dict(env, GTK_THEME="Adwaita:dark"), watcher, a11y)
            driver = window.driver
            watcher.wait_item()
            check(driver.execute("return matchMedia('(prefers-color-scheme: dark)').matches"),
                  "the page is not in its dark scheme")
            wait_until(lambda: len(window.row_names()) == 3, 20, "the rows after the restart",
                       pump=watcher.pump)
            check_views_with_rows(window, "dark", control, known)
            window.press("Settings")
            window.wait_text("Connected")
            window.axe("the Settings tab", "dark", known)
            window.shot("settings-dark")

            # With the folder gone, "Clear local data…" answered Yes leaves
            # nothing to list.
            window.press("Remove")
            wait_until(lambda: json.load(open(config))["folders"] == [], 10,
                       "the folder to leave config.json", pump=watcher.pump)
            window.press("Clear local data…")
            window.answer_yes("Clear local data")
            window.wait_text("Local history cleared.")
            window.press("Status")
            window.wait_text(EMPTY_TEXT)
            check(rows_by_type(sandbox) == [], "rows left in the database")
        finally:
            if window is not None:
                window.close()
            hub.close()
            notifications.close()
            keyring.close()
        print("fixed palette pairs below 4.5:1 reported by axe:", sorted(known), flush=True)


def expected_csv_in(columns):
    ctl = lambda r: r["sample_type"] == "control"
    def line(label, f):
        return label + "," + ",".join(f(r) for r in columns)
    lines = [
        line("Sample ID", lambda r: r["sample_name"]),
        line("Sample start timestamp", lambda r: local_iso(r["injection_started_at"])),
        line("Sample end timestamp", lambda r: local_iso(r["injection_ended_at"])),
        line("Batch name", lambda r: "demo-sequence"),
        line("Sample row ID", lambda r: str(r["batch_row"])),
        line("Vial number", lambda r: '"' + r["vial"] + '"'),
        line("QC status", lambda r: "QC PASSED" if ctl(r) else ""),
        line("Volatile acids", lambda r: "12.42"),
        line("Volatile acids | Low limit", lambda r: ""),
        line("Volatile acids | High limit", lambda r: ""),
        line("Volatile acids | QC check", lambda r: ""),
        line("Ethanol", lambda r: "" if ctl(r) else "0.42"),
        line("Acetic acid", lambda r: "" if ctl(r) else "12"),
    ]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    run_tests(test_the_page_sets_up_follows_exports_and_clears)
