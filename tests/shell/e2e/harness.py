"""Shared pieces of the shell's end-to-end tests.

Each test runs in its own private D-Bus session (dbus-run-session with
session.conf, started by CTest) under the X display of scripts/test-session.
A test gets a sandbox (HOME and the XDG directories in a temporary folder),
starts the real program, and watches it from outside: through a fake
StatusNotifierWatcher that reads and clicks the tray menu over D-Bus, through
X window properties, through the files the program writes, and (for the
automation build) through WebKitWebDriver.
"""

import json
import os
import select
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

APP_ID = "com.quessel.nimbrel"


class TestFailure(Exception):
    def __init__(self, message):
        super().__init__(message)
        steps.add(f"FAILED: {message.splitlines()[0] if message else ''}", always=True)
        Sandbox.record_failure_state()


def check(condition, message):
    if not condition:
        raise TestFailure(message)


# ---------------------------------------------------------------- the trace

class Steps:
    """The harness's own trace: each step it takes and each wait with how
    long it took, timed from the start of the script. A failure prints the
    last of them and keeps all of them beside the program's output, so a
    step that timed out shows what came before it. Waits poll their
    predicate; what the predicate does is not traced (it would drown the
    rest)."""

    def __init__(self):
        self.start = time.monotonic()
        self.lines = []
        self.quiet = 0

    def add(self, text, always=False):
        if self.quiet == 0 or always:
            self.lines.append(f"{time.monotonic() - self.start:9.3f}  {text}")

    def text(self):
        return "\n".join(self.lines) + "\n"


steps = Steps()


def step(text):
    """Adds a line to the trace."""
    steps.add(text)


def poll_until(predicate, timeout, what, pump=None, interval=0.02):
    """Polls predicate until it returns something truthy and returns that;
    returns None when the timeout passes first. For a step that is tried
    again when its state does not come."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        if pump is not None:
            pump()
        steps.quiet += 1
        try:
            value = predicate()
        finally:
            steps.quiet -= 1
        if value:
            steps.add(f"waited {time.monotonic() - start:.2f}s for {what}")
            return value
        if time.monotonic() > deadline:
            steps.add(f"not there after {timeout}s: {what}")
            return None
        time.sleep(interval)


def wait_until(predicate, timeout, what, pump=None, interval=0.02):
    """Polls predicate until it returns something truthy; fails after timeout.
    The timeout is only an upper bound: the wait ends as soon as the state
    is there."""
    value = poll_until(predicate, timeout, what, pump, interval)
    if not value:
        raise TestFailure(f"timed out after {timeout}s waiting for {what}")
    return value


def run_tests(*tests):
    """Runs each test function; prints a line per test; exits 1 on failure.
    A failure also prints the end of the trace."""
    failed = 0
    for test in tests:
        start = time.monotonic()
        steps.add(f"test {test.__name__}")
        first_step = len(steps.lines)
        try:
            test()
            print(f"PASS {test.__name__} ({time.monotonic() - start:.1f}s)", flush=True)
            # A step that had to be taken again passed, but says why.
            for line in steps.lines[first_step:]:
                if "retry: " in line:
                    print(line, flush=True)
        except Exception as error:  # noqa: BLE001 - report every kind of failure
            failed += 1
            if not isinstance(error, TestFailure):
                steps.add(f"FAILED: {type(error).__name__}: {error}")
            print(f"FAIL {test.__name__}: {type(error).__name__}: {error}", flush=True)
            print("the harness's last steps:\n" + "\n".join(steps.lines[-40:]), flush=True)
    sys.exit(1 if failed else 0)


def binary(variable):
    path = os.environ.get(variable, "")
    check(path and os.path.exists(path), f"{variable} does not name a built program: {path!r}")
    return path


class Sandbox:
    """A temporary HOME with every XDG directory, and the program's paths.

    When the test fails inside it, the sandbox keeps what the run left
    before it is removed: the program's output and log file, the output of
    the helpers, the harness's trace, and what the display showed at the
    first failure (focus, windows, a picture). They go into a folder of
    NIMBREL_E2E_KEEP_DIR (the temporary folder if unset), and the failure
    prints the folder and the end of each file."""

    current = None

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="nimbrel-e2e-")
        self.failure_state_taken = False
        self.parts = []
        Sandbox.current = self
        home = os.path.join(self.root, "home")
        self.env = {
            key: value
            for key, value in os.environ.items()
            if not key.startswith("XDG_") and key not in ("HOME", "GNOME_KEYRING_CONTROL")
        }
        self.env.update(
            HOME=home,
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            XDG_STATE_HOME=os.path.join(home, ".local", "state"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"),
            NO_AT_BRIDGE="1",
            GDK_BACKEND="x11",
        )
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.config_dir = os.path.join(self.env["XDG_CONFIG_HOME"], APP_ID)
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], APP_ID)
        self.log_dir = os.path.join(self.env["XDG_STATE_HOME"], APP_ID, "logs")
        self.autostart_entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", APP_ID + ".desktop")
        step(f"sandbox {self.root}")

    def write_config(self, text):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            f.write(text)

    def log_text(self):
        try:
            with open(os.path.join(self.log_dir, "nimbrel.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def db_rows(self):
        path = os.path.join(self.data_dir, "nimbrel.db")
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        try:
            return {
                sha: {"status": status, "attempts": attempts, "next_retry_at": retry}
                for sha, status, attempts, retry in db.execute(
                    "SELECT sha256, status, attempts, next_retry_at FROM files")
            }
        finally:
            db.close()

    @classmethod
    def record_failure_state(cls):
        """Writes what the display shows into the current sandbox, once:
        at the first failure the program still runs, which is the moment
        that explains it."""
        sandbox = cls.current
        if sandbox is None or sandbox.failure_state_taken or not os.path.isdir(sandbox.root):
            return
        sandbox.failure_state_taken = True
        try:
            with open(os.path.join(sandbox.root, "display-at-failure.txt"), "w") as f:
                f.write(display_state())
            root_picture(os.path.join(sandbox.root, "display-at-failure.png"))
        except Exception as error:  # noqa: BLE001 - the evidence must not hide the failure
            step(f"could not record the display: {error}")

    # What is worth keeping: text the program and the helpers wrote, and
    # the pictures and trace taken at the failure.
    KEPT_ENDINGS = (".out", ".err", ".log", ".txt", ".png")

    def keep(self, reason):
        """Copies the run's output out of the sandbox and prints the end of
        each file; returns the folder."""
        base = os.environ.get("NIMBREL_E2E_KEEP_DIR") or tempfile.gettempdir()
        script = os.path.splitext(os.path.basename(sys.argv[0] or "e2e"))[0]
        folder = os.path.join(base, f"{script}-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "steps.txt"), "w") as f:
            f.write(steps.text())
        kept = []
        for directory, _, names in os.walk(self.root):
            for name in sorted(names):
                path = os.path.join(directory, name)
                if name.endswith(self.KEPT_ENDINGS) and os.path.isfile(path):
                    relative = os.path.relpath(path, self.root)
                    target = os.path.join(folder, relative.replace(os.sep, "__"))
                    shutil.copyfile(path, target)
                    kept.append((relative, target))
        print(f"--- {reason}\n--- kept the run's output in {folder}", flush=True)
        for relative, target in kept:
            if target.endswith(".png"):
                print(f"--- {relative}: a picture", flush=True)
                continue
            with open(target, errors="replace") as f:
                lines = f.read().splitlines()
            print(f"--- {relative} ({len(lines)} lines), its end:", flush=True)
            print("\n".join(lines[-30:]), flush=True)
        return folder

    def add(self, part):
        """Keeps a part of the test's world (a display, a bus) until the
        sandbox ends; returns it."""
        self.parts.append(part)
        return part

    def cleanup(self):
        if Sandbox.current is self:
            Sandbox.current = None
        for part in reversed(self.parts):
            part.close()
        self.parts.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            try:
                self.keep(f"{exc_type.__name__}: {exc}".splitlines()[0])
            except Exception as error:  # noqa: BLE001 - the evidence must not hide the failure
                print(f"--- could not keep the run's output: {error}", flush=True)
        self.cleanup()


class Program:
    """One run of the program, its output kept in files of the sandbox."""

    def __init__(self, sandbox, path, args=(), name="nimbrel"):
        self.sandbox = sandbox
        self.stdout_path = os.path.join(sandbox.root, f"{name}-{time.monotonic_ns()}.out")
        self.stderr_path = self.stdout_path[:-4] + ".err"
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen([path, *args], env=sandbox.env, stdout=out,
                                            stderr=err, stdin=subprocess.DEVNULL)
        step(f"started {os.path.basename(path)} {' '.join(args)} as pid {self.process.pid}")

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout, pump=None):
        wait_until(lambda: not self.running(), timeout, f"pid {self.pid} to end", pump=pump)
        return self.process.returncode

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path) as f:
            return f.read()

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()


# ---------------------------------------------------------------- the tray

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class TrayItem:
    """A registered StatusNotifierItem, read and driven over D-Bus."""

    def __init__(self, bus, sender, path):
        self.bus, self.sender, self.path = bus, sender, path

    def _call(self, path, interface, method, args, reply_type=None):
        return self.bus.call_sync(self.sender, path, interface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    def menu_items(self):
        """The menu's top-level entries: [(id, {property: value})]."""
        _, layout = self._call(self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(child[0], child[1]) for child in layout[2]]

    def click(self, label):
        """Sends the menu item's "clicked" event without waiting for the
        reply: "Quit" may end the program before it answers."""
        items = {props.get("label"): item_id for item_id, props in self.menu_items()}
        check(label in items, f"no menu item {label!r} in {list(items)}")
        self.bus.call(self.sender, self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (items[label], "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, -1, None, None, None)
        self.bus.flush_sync(None)


class TrayWatcher:
    """Owns org.kde.StatusNotifierWatcher on the test's private bus and records
    every item that registers. GLib work happens in pump(), which the waits
    call, so the test stays single-threaded."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.registration = self.bus.register_object(
            "/StatusNotifierWatcher", node.interfaces[0], self._on_call, self._on_get, None)
        self.owned = False
        self.owner_id = Gio.bus_own_name_on_connection(
            self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            self._on_acquired, self._on_lost)
        wait_until(lambda: self.owned, 10, "the watcher's bus name", pump=self.pump)

    def _on_acquired(self, *args):
        self.owned = True

    def _on_lost(self, *args):
        raise TestFailure("lost the StatusNotifierWatcher name")

    def _on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item_path = arg if arg.startswith("/") else "/StatusNotifierItem"
            item_sender = sender if arg.startswith("/") else arg
            self.items.append(TrayItem(self.bus, item_sender, item_path))
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item_sender + item_path,)))
        invocation.return_value(None)

    def _on_get(self, conn, sender, path, iface, prop):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", [i.sender + i.path for i in self.items]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[prop]

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def wait_item(self, count=1, timeout=20, program=None):
        """Waits until `count` items have registered (a registered tray means
        the program's setup hook has finished)."""
        def ready():
            if program is not None and not program.running():
                raise TestFailure(f"the program ended ({program.process.returncode}) before its tray "
                                  f"registered; stderr:\n{program.stderr()}")
            return len(self.items) >= count
        try:
            wait_until(ready, timeout, "the tray icon to register", pump=self.pump)
        except TestFailure:
            if program is not None:
                raise TestFailure(f"no tray icon after {timeout}s; the program's output:\n"
                                  f"{program.stdout()[-3000:]}\nstderr:\n{program.stderr()[-3000:]}")
            raise
        return self.items[count - 1]


class FakeFileManager:
    """Owns org.freedesktop.FileManager1 on the test's bus and records the
    items it is asked to show. Pumped by the same loop as TrayWatcher."""

    XML = """<node><interface name="org.freedesktop.FileManager1">
     <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
     <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    </interface></node>"""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.shown = []
        node = Gio.DBusNodeInfo.new_for_xml(self.XML)
        self.bus.register_object("/org/freedesktop/FileManager1", node.interfaces[0],
                                 self._on_call, None, None)
        self.owned = False
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.FileManager1",
                                       Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: setattr(self, "owned", True), None)
        context = GLib.MainContext.default()
        wait_until(lambda: self.owned, 10, "the file manager's bus name",
                   pump=lambda: context.iteration(False))

    def _on_call(self, conn, sender, path, iface, method, params, invocation):
        self.shown.append((method, params.unpack()[0]))
        invocation.return_value(None)


class NotificationServer:
    """python3-dbusmock's notification daemon on the test's bus; every
    Notify call is written to its log."""

    def __init__(self, sandbox):
        self.log = os.path.join(sandbox.root, "notifications.log")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
             "-l", self.log], env=sandbox.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def owned():
            reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner",
                                  GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                  GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 2000, None)
            return reply.unpack()[0]
        wait_until(owned, 15, "the notification server")

    def calls(self):
        try:
            with open(self.log) as f:
                return [line for line in f if " Notify " in line]
        except FileNotFoundError:
            return []

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Keyring:
    """gnome-keyring-daemon serving the Secret Service on the test's bus,
    with the login collection unlocked."""

    def __init__(self, sandbox):
        self.process = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=sandbox.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.process.stdin.write(b"nimbrel-test")
        self.process.stdin.close()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        wait_until(self._ready, 15, "the Secret Service")

    def _call(self, path, interface, method, args, reply):
        return self.bus.call_sync("org.freedesktop.secrets", path, interface, method, args,
                                  GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 10000,
                                  None).unpack()

    def _ready(self):
        try:
            self._call("/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties",
                       "Get", GLib.Variant("(ss)", ("org.freedesktop.Secret.Collection", "Locked")),
                       "(v)")
            return True
        except GLib.Error:
            return False

    def store_token(self, token):
        _, session = self._call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                "OpenSession", GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))),
                                "(vo)")
        properties = {
            "org.freedesktop.Secret.Item.Label": GLib.Variant("s", "Nimbrel hub token"),
            "org.freedesktop.Secret.Item.Attributes": GLib.Variant(
                "a{ss}", {"xdg:schema": APP_ID, "service": APP_ID, "user": "hub-token"}),
        }
        secret = (session, b"", token.encode(), "text/plain")
        self._call("/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection",
                   "CreateItem", GLib.Variant("(a{sv}(oayays)b)", (properties, secret, True)), "(oo)")

    def close(self):
        self.process.terminate()
        self.process.wait(10)


# ---------------------------------------------------------------- X windows

def x_windows(name):
    """Ids of the top-level windows with exactly this title (mapped or not).
    xdotool ends with an X error when a window goes while it walks the
    tree (other programs' windows come and go on a shared display), and its
    list is then cut short: such a walk is made again rather than read as
    "no window"."""
    for _ in range(100):
        result = subprocess.run(["xdotool", "search", "--name", f"^{name}$"],
                                capture_output=True, text=True)
        if "X Error" not in result.stderr:
            return [int(line) for line in result.stdout.split()]
    raise TestFailure(f"xdotool could not list the windows named {name!r}: {result.stderr}")


def x_window_info(window_id):
    out = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True,
                         check=True).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            info[key.strip()] = value.strip()
    return info


def x_window_title(window_id):
    out = subprocess.run(["xprop", "-id", str(window_id), "_NET_WM_NAME"], capture_output=True,
                         text=True, check=True).stdout
    return out.partition("=")[2].strip().strip('"')


def x_window_props(window_id):
    # Other tests' windows come and go on the shared display: a window that
    # is gone by now simply has no properties.
    out = subprocess.run(["xprop", "-id", str(window_id), "_NET_WM_PID", "_NET_WM_WINDOW_TYPE"],
                         capture_output=True, text=True).stdout
    return {line.partition("(")[0].strip(): line.partition("=")[2].strip()
            for line in out.splitlines() if "=" in line}


def program_window(pid, title="Nimbrel"):
    """The program's top-level window with this title: the normal window
    whose _NET_WM_PID is pid (GTK also names hidden helper windows so, and
    other tests' programs share the display)."""
    for window_id in x_windows(title):
        props = x_window_props(window_id)
        if props.get("_NET_WM_PID") == str(pid) and \
                props.get("_NET_WM_WINDOW_TYPE") in ("_NET_WM_WINDOW_TYPE_NORMAL",
                                                     "_NET_WM_WINDOW_TYPE_DIALOG"):
            return window_id
    return None


def is_mapped(window_id):
    return x_window_info(window_id).get("Map State") == "IsViewable"


def is_shown(window_id):
    """Whether the window exists and is mapped; a window that is gone is
    not shown."""
    result = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True)
    return result.returncode == 0 and "Map State: IsViewable" in result.stdout


def focused_window():
    """The X window with the keyboard focus, or None (no focus, or the
    focus follows the pointer)."""
    result = subprocess.run(["xdotool", "getwindowfocus", "-f"], capture_output=True, text=True)
    return int(result.stdout) if result.returncode == 0 and result.stdout.strip().isdigit() else None


def display_state():
    """The display as text: the focus and every named top-level window
    with its map state, position and owner."""
    lines = [f"focus: {focused_window()}"]
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x") or "(has no name)" in line:
            continue
        window_id = int(line.split()[0], 16)
        info = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True).stdout
        mapped = "mapped" if "IsViewable" in info else "unmapped"
        pid = x_window_props(window_id).get("_NET_WM_PID", "?")
        lines.append(f"{window_id} pid {pid} {mapped}: {line}")
    return "\n".join(lines) + "\n"


def root_picture(path):
    """Saves the whole display as a PNG file."""
    display = Gdk.Display.open(os.environ["DISPLAY"])
    if display is None:
        return
    try:
        root = display.get_default_screen().get_root_window()
        picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        if picture is not None:
            picture.savev(path, "png", [], [])
    finally:
        display.close()


# ---------------------------------------------------------------- a display of one's own

class Display:
    """An Xvfb display for one test, set as DISPLAY for the sandbox's
    programs and for this process's X tools.

    X has one keyboard focus and one pointer per display, and with no window
    manager a GTK window that is presented takes the focus for itself. On
    the display the whole suite shares, every program another test starts
    takes the focus (and lies on top, at the same corner), so keys a test
    types into a dialog and the drops it makes land in other tests' windows.
    A test that types or drags does so on a display of its own."""

    def __init__(self, sandbox):
        self.previous = os.environ.get("DISPLAY")
        self.log_path = os.path.join(sandbox.root, "xvfb.log")
        read_end, write_end = os.pipe()
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
        os.close(write_end)
        self.number = b""

        def number_written():
            # Xvfb writes the display's number once it takes clients.
            if select.select([read_end], [], [], 0)[0]:
                self.number += os.read(read_end, 16)
            if self.process.poll() is not None:
                with open(self.log_path) as f:
                    raise TestFailure(f"Xvfb ended ({self.process.returncode}): {f.read()}")
            return self.number.endswith(b"\n")
        try:
            wait_until(number_written, 60, "Xvfb to take clients")
        finally:
            os.close(read_end)
        self.name = ":" + self.number.decode().strip()
        sandbox.env["DISPLAY"] = self.name
        os.environ["DISPLAY"] = self.name
        step(f"display {self.name}")

    def close(self):
        if self.previous is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.previous
        self.process.terminate()
        self.process.wait(10)


# ---------------------------------------------------------------- native dialogs

class Accessibility:
    """An accessibility bus of the test's own, through which the harness
    reads the program's GTK dialogs as a screen reader would: which window
    GTK takes for the active one, which field has the keyboard focus and
    what it holds. The program's GTK joins it (the sandbox drops
    NO_AT_BRIDGE); the bus's address goes in the environment, not on the
    display, so no other test's program joins it."""

    CONFIG = "/usr/share/defaults/at-spi2/accessibility.conf"

    def __init__(self, sandbox):
        path = os.path.join(sandbox.env["XDG_RUNTIME_DIR"], "at-spi-bus")
        address = f"unix:path={path}"
        # The registry daemon is started by the bus and finds it through
        # the same variable.
        env = dict(sandbox.env, AT_SPI_BUS_ADDRESS=address)
        with open(os.path.join(sandbox.root, "at-spi-bus.log"), "w") as log:
            self.process = subprocess.Popen(
                ["dbus-daemon", "--nofork", f"--config-file={self.CONFIG}", f"--address={address}"],
                env=env, stdout=log, stderr=subprocess.STDOUT)

        def listening():
            check(self.process.poll() is None, f"the accessibility bus ended ({self.process.returncode})")
            return os.path.exists(path)
        wait_until(listening, 30, "the accessibility bus")
        sandbox.env["AT_SPI_BUS_ADDRESS"] = address
        sandbox.env.pop("NO_AT_BRIDGE", None)
        os.environ["AT_SPI_BUS_ADDRESS"] = address
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        Atspi.init()

    def close(self):
        self.process.terminate()
        self.process.wait(10)

    def _call(self, function, *args):
        """An AT-SPI call into the program; a program that is busy or has
        just changed its windows may not answer this time, which reads as
        "not there yet"."""
        try:
            return function(*args)
        except GLib.Error as error:
            steps.add(f"accessibility: {error.message}")
            return None

    def has(self, accessible, *states):
        state_set = self._call(accessible.get_state_set)
        return state_set is not None and all(state_set.contains(state) for state in states)

    def dialog(self, pid, title):
        """The program's top-level accessible for the dialog: named after
        its title (a file chooser), or, for a message dialog, which GTK
        names after its kind, the one showing alert."""
        Atspi = self.Atspi
        desktop = Atspi.get_desktop(0)
        for i in range(self._call(desktop.get_child_count) or 0):
            app = self._call(desktop.get_child_at_index, i)
            if app is None or self._call(app.get_process_id) != pid:
                continue
            app.clear_cache()
            for j in range(self._call(app.get_child_count) or 0):
                window = self._call(app.get_child_at_index, j)
                if window is None or not self.has(window, Atspi.StateType.SHOWING):
                    continue
                if self._call(window.get_name) == title or \
                        self._call(window.get_role) == Atspi.Role.ALERT:
                    return window
        return None

    def find(self, dialog, *states, role=None, name=None):
        """The first showing descendant of the dialog in these states (and
        with this role and name, when given)."""
        Atspi = self.Atspi
        dialog.clear_cache()
        wanted = Atspi.StateSet.new([Atspi.StateType.SHOWING, *states])
        # The states are matched by the program; role and name here (the
        # toolkit's bridge does not match roles reliably).
        rule = Atspi.MatchRule.new(wanted, Atspi.CollectionMatchType.ALL, {}, Atspi.CollectionMatchType.ALL,
                                   [], Atspi.CollectionMatchType.ALL, [], Atspi.CollectionMatchType.ALL, False)
        collection = dialog.get_collection_iface()
        found = self._call(collection.get_matches, rule, Atspi.CollectionSortOrder.CANONICAL, 0, True) or []
        for accessible in found:
            if (role is None or self._call(accessible.get_role) == role) and \
                    (name is None or self._call(accessible.get_name) == name):
                return accessible
        return None

    def text(self, accessible):
        """What a text field holds; None for no field."""
        return None if accessible is None else self._call(self.Atspi.Text.get_text, accessible, 0, -1)

    def describe(self, dialog):
        """The dialog's showing parts as text, for a failure."""
        Atspi = self.Atspi
        lines = []

        def walk(accessible, depth):
            if accessible is None or depth > 40 or len(lines) > 200:
                return
            state_set = self._call(accessible.get_state_set)
            if state_set is None or not state_set.contains(Atspi.StateType.SHOWING):
                return
            states = [s.value_nick for s in (Atspi.StateType.ACTIVE, Atspi.StateType.FOCUSED,
                                              Atspi.StateType.CHECKED, Atspi.StateType.EDITABLE)
                      if state_set.contains(s)]
            text = self.text(accessible) if accessible.get_text_iface() is not None else None
            lines.append("  " * depth + f"{self._call(accessible.get_role_name)} "
                         f"{self._call(accessible.get_name)!r} {states}"
                         + (f" text={text!r}" if text else ""))
            if self._call(accessible.get_role) in (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE):
                return
            for i in range(self._call(accessible.get_child_count) or 0):
                walk(self._call(accessible.get_child_at_index, i), depth + 1)
        dialog.clear_cache()
        walk(dialog, 0)
        return "\n".join(lines)


class NativeDialog:
    """One of the program's GTK dialogs, answered with the keyboard as a
    user answers it, each key sent only once the dialog is in the state the
    key needs: shown, holding the keyboard focus as X and GTK both see it,
    and, for text, with the field there and focused. Typed text is read
    back from the field; text that did not arrive whole is typed again, and
    a field that did not open is asked for again. Every wait is for a
    state; its timeout only bounds a program that never gets there."""

    def __init__(self, accessibility, pid, title, pump=None, timeout=30):
        self.a11y, self.pid, self.title, self.pump = accessibility, pid, title, pump
        self.window = wait_until(lambda: self._shown_window(), timeout, f"the dialog {title!r} to show",
                                 pump=pump)
        self.accessible = wait_until(lambda: accessibility.dialog(pid, title), timeout,
                                     f"the dialog {title!r} to be readable", pump=pump)
        step(f"dialog {title!r} is window {self.window}")

    def _shown_window(self):
        window = program_window(self.pid, self.title)
        return window if window is not None and is_shown(window) else None

    def _fail(self, failure):
        """Adds what the dialog shows to a failure."""
        try:
            shown = self.a11y.describe(self.accessible)
        except Exception as error:  # noqa: BLE001 - the evidence must not hide the failure
            shown = f"(could not read the dialog: {error})"
        raise TestFailure(f"{failure}\nthe dialog {self.title!r} shows:\n{shown}\n"
                          f"the display:\n{display_state()}") from None

    def wait_for(self, predicate, what, timeout=20):
        """Waits for a state of the dialog; a failure shows the dialog."""
        return self._wait(lambda: predicate(self), what, timeout)

    def _wait(self, predicate, what, timeout=20):
        try:
            return wait_until(predicate, timeout, what, pump=self.pump)
        except TestFailure as failure:
            self._fail(str(failure))

    def focus(self):
        """Waits until the dialog has the keyboard focus: X sends it the keys
        and GTK takes it for the active window. Nothing else takes the focus
        on the test's display; a dialog that is not focused when shown
        (GTK presents the file choosers but only shows message dialogs) is
        given it."""
        def focused():
            if focused_window() != self.window:
                subprocess.run(["xdotool", "windowfocus", str(self.window)], capture_output=True)
                return False
            return self.a11y.has(self.accessible, self.a11y.Atspi.StateType.ACTIVE)
        self._wait(focused, f"{self.title!r} to have the keyboard focus")

    def keys(self, *keys):
        """Sends keys to the dialog once it has the focus."""
        self.focus()
        step(f"keys {' '.join(keys)}")
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)

    def until(self, keys, predicate, what, attempts=3):
        """Sends keys and waits for the state they lead to; sends them again
        while the state does not come (a key that went nowhere), up to a
        few times. Returns what predicate returned."""
        for _ in range(attempts):
            self.keys(*keys)
            value = poll_until(predicate, 10, what, pump=self.pump)
            if value:
                return value
            step(f"retry: {' '.join(keys)}, as there was no {what}")
        self._fail(f"still no {what} after {attempts} tries of {' '.join(keys)}")

    def focused_field(self):
        """The focused text field of the dialog, or None."""
        Atspi = self.a11y.Atspi
        return self.a11y.find(self.accessible, Atspi.StateType.FOCUSED, Atspi.StateType.EDITABLE)

    def field(self, *open_keys):
        """The dialog's focused text field; when it has none, sends keys
        that open one (Ctrl+L opens a file chooser's location field)."""
        field = poll_until(self.focused_field, 0 if open_keys else 20, f"a text field in {self.title!r}",
                           pump=self.pump)
        if field is None and open_keys:
            field = self.until(open_keys, self.focused_field, f"a text field in {self.title!r}")
        if field is None:
            self._fail(f"no focused text field in {self.title!r}")
        return field

    def type_text(self, text, open_keys=()):
        """Puts text into the dialog's focused field, replacing what it holds,
        and waits until the field holds exactly that; text that did not
        arrive whole is typed again. GTK's file chooser may add a completion
        after the text, selected: Delete drops it."""
        for _ in range(3):
            field = self.field(*open_keys)
            self.keys("ctrl+a")
            self.focus()
            step(f"type {text!r}")
            subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "5", text], check=True)
            held = poll_until(lambda: (self.a11y.text(field) or "").startswith(text) and self.a11y.text(field),
                              10, f"{text!r} in the field of {self.title!r}", pump=self.pump)
            if held is not None and held != text:
                self.keys("Delete")
                held = poll_until(lambda: self.a11y.text(field) == text and text, 10,
                                  f"the field of {self.title!r} to hold {text!r} alone", pump=self.pump)
            if held == text:
                return field
            step(f"retry: typing again, as the field holds {self.a11y.text(field)!r}")
        self._fail(f"the field of {self.title!r} never held {text!r}")

    def answer(self, *keys):
        """Sends the keys that answer the dialog, then waits until it has
        gone."""
        self.keys(*keys)
        self.wait_gone()

    def wait_gone(self):
        self._wait(lambda: not is_shown(self.window), f"{self.title!r} to close", timeout=30)


# ---------------------------------------------------------------- files

def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- fake hub

class FakeHubServer:
    """tests/support's fake hub on its own: takes uploads and walks each job
    to "filled" with sample fields and results, a control every third row.
    It accepts one token with the given access."""

    def __init__(self, sandbox, token, access="rw"):
        self.out_path = os.path.join(sandbox.root, "fake-hub.out")
        self.out = open(self.out_path, "w")
        self.process = subprocess.Popen([binary("NIMBREL_FAKE_HUB_BIN"), "--token", f"{token}:{access}"],
                                        stdout=self.out, stderr=subprocess.STDOUT)

        def listening():
            with open(self.out_path) as f:
                for line in f:
                    if line.startswith("fake hub listening on "):
                        return line.split()[-1]
            return None
        self.url = wait_until(listening, 10, "the fake hub to listen")

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.out.close()



# ---------------------------------------------------------------- WebDriver

class WebDriver:
    """A WebKitWebDriver process and one session on the automation build."""

    def __init__(self, sandbox, program_path, env=None):
        """env: the environment of the driver and so of the program (the
        sandbox's by default)."""
        self.port = free_port()
        log = open(os.path.join(sandbox.root, "webdriver.log"), "a")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                       env=env if env is not None else sandbox.env,
                                       stdout=log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(self._status, 10, "WebKitWebDriver to listen")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program_path, "args": []}}}}
        session = self.request("POST", "/session", caps)
        self.session = f"/session/{session['sessionId']}"

    def _status(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=1) as r:
                return r.status == 200
        except (urllib.error.URLError, ConnectionError):
            return False

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        session = getattr(self, "session", None)
        step(f"WebDriver {method} {path[len(session):] if session and path.startswith(session) else path}"
             + (f" {str(body)[:80]}" if body and "script" not in body else ""))
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as error:
            raise TestFailure(f"WebDriver {method} {path}: {error.code} {error.read()!r}") from None

    def session_request(self, method, path, body=None):
        return self.request(method, self.session + path, body)

    def program_pid(self):
        """Waits for the program the driver started (its one child) and
        returns its pid."""
        def child():
            out = subprocess.run(["pgrep", "-P", str(self.driver.pid)], capture_output=True,
                                 text=True).stdout.split()
            return int(out[0]) if len(out) == 1 else None
        return wait_until(child, 5, "the program's process")

    def page_rendered(self):
        """Whether the page has drawn its interface into its root element."""
        return self.execute("const r = document.getElementById('root'); return !!r && r.childElementCount > 0")

    def wait_rendered(self):
        wait_until(self.page_rendered, 10, "the page to render")

    def url(self):
        return self.session_request("GET", "/url")

    def execute(self, script, *args):
        return self.session_request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def call_native(self, cmd, args=None):
        """Sends one message over the page's channel; returns {ok, value} or
        {ok: false, error}."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.webkit.messageHandlers.nimbrel.postMessage({cmd: arguments[0], args: arguments[1]})"
                  ".then(v => done({ok: true, value: JSON.parse(v)}), e => done({ok: false, error: String(e && e.message)}));")
        return self.session_request("POST", "/execute/async",
                                    {"script": script, "args": [cmd, args if args is not None else {}]})

    def call_native_pumping(self, cmd, args, pump, timeout=20):
        """call_native while this thread keeps serving D-Bus (the program may
        call back into the test, as reveal does)."""
        result = {}
        call = threading.Thread(target=lambda: result.update(self.call_native(cmd, args)))
        call.start()
        wait_until(lambda: not call.is_alive(), timeout, f"the reply to {cmd}", pump=pump)
        return result

    # Elements, found and driven the way a user drives them: clicks and
    # keystrokes go through WebKit's own input handling.
    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def find(self, css):
        return self.session_request("POST", "/element", {"using": "css selector", "value": css})[self.ELEMENT]

    def find_all(self, css):
        found = self.session_request("POST", "/elements", {"using": "css selector", "value": css})
        return [e[self.ELEMENT] for e in found]

    def button(self, text):
        """The button whose whole text is `text` (surrounding blanks aside)."""
        literal = f"'{text}'" if '"' in text else f'"{text}"'
        xpath = f"//button[normalize-space()={literal}]"
        return self.session_request("POST", "/element", {"using": "xpath", "value": xpath})[self.ELEMENT]

    def click(self, element):
        self.session_request("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.session_request("POST", f"/element/{element}/value", {"text": text})

    def text(self, css):
        return self.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", css)

    def screenshot(self, path):
        """Saves what the window shows, read from the X server: WebKit's own
        screenshot command never answers while the view draws without
        accelerated compositing, as the program's does."""
        rect = self.session_request("GET", "/window/rect")
        display = Gdk.Display.open(os.environ["DISPLAY"])
        check(display is not None, "the X display for a screenshot")
        try:
            root = display.get_default_screen().get_root_window()
            picture = Gdk.pixbuf_get_from_window(root, int(rect["x"]), int(rect["y"]),
                                                 int(rect["width"]), int(rect["height"]))
            check(picture is not None, f"a screenshot of the window at {rect}")
            picture.savev(path, "png", [], [])
        finally:
            display.close()

    def close(self):
        try:
            self.request("DELETE", self.session, timeout=10)
        except Exception:  # noqa: BLE001 - the program may already be gone
            pass
        self.driver.terminate()
        try:
            self.driver.wait(5)
        except subprocess.TimeoutExpired:
            self.driver.kill()
