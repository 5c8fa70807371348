"""The native dialogs of the running program (automation build) hand the page
only paths it can carry unaltered: a folder whose name is not valid UTF-8,
chosen in the folder picker or as the save dialog's folder, is refused with a
plain text that the Settings tab shows in its status line, and nothing is
saved or exported."""

import json
import os

from harness import Accessibility, Display, NativeDialog, Sandbox, WebDriver, binary, check, run_tests, wait_until

REFUSAL = "is not valid UTF-8, so Nimbrel cannot use it; rename it or choose another"


def answer(a11y, pid, title, keys, shows):
    """Presses keys in the program's dialog titled `title` once it has the
    focus and shows what `shows` looks for, and waits for it to close."""
    dialog = NativeDialog(a11y, pid, title)
    dialog.wait_for(shows, f"{title!r} to show the folder")
    dialog.answer(keys)


def status_line(driver):
    return driver.execute("const e = document.querySelector('.status-line'); return e ? e.textContent : ''")


def test_a_path_that_is_not_utf8_is_refused():
    with Sandbox() as sandbox:
        # The test types into native dialogs: on a display of its own, with
        # the dialogs read through the accessibility bus.
        sandbox.add(Display(sandbox))
        a11y = sandbox.add(Accessibility(sandbox))
        Atspi = a11y.Atspi
        # Latin-1 "März": a byte that is not UTF-8, which no keyboard can type
        # into a dialog. So the dialogs open in the program's working folder
        # (GTK's "cwd" start-up mode) and the test takes the folder shown.
        folder = os.path.join(os.fsencode(sandbox.root), b"Messwerte M\xe4rz")
        os.mkdir(folder)
        shown = f"{sandbox.root}/Messwerte M\ufffdrz"
        settings = os.path.join(sandbox.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        env = dict(sandbox.env, GSETTINGS_BACKEND="keyfile")
        here = os.getcwd()
        os.chdir(folder)  # the driver starts the program where it was started
        try:
            driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"), env=env)
        finally:
            os.chdir(here)
        try:
            driver.wait_rendered()
            pid = driver.program_pid()
            driver.click(driver.button("Settings"))
            wait_until(lambda: driver.execute("return document.body.textContent.includes('Monitored folders')"),
                       10, "the Settings tab")

            # The folder picker shows the folder (its path bar names it as
            # GTK names what is not UTF-8); Open takes it.
            in_path_bar = f"{os.path.basename(shown)} (invalid encoding)"

            def shows_folder(dialog):
                return a11y.find(dialog.accessible, Atspi.StateType.CHECKED, role=Atspi.Role.TOGGLE_BUTTON,
                                 name=in_path_bar)
            driver.click(driver.button("Add folder…"))
            answer(a11y, pid, "Select Folder", "alt+o", shows_folder)
            wait_until(lambda: status_line(driver) == f"The path {shown} {REFUSAL}", 10,
                       "the refusal in the status line")
            config = os.path.join(sandbox.config_dir, "config.json")
            check(not os.path.exists(config) or json.load(open(config))["folders"] == [],
                  "no folder was saved")
            check(driver.execute("return document.querySelectorAll('.folder-path').length") == 0,
                  "no folder listed")

            # The save dialog proposes its name in that folder; Save takes it.
            driver.click(driver.button("Export logs…"))
            answer(a11y, pid, "Save logs", "alt+s",
                   lambda dialog: (a11y.text(dialog.focused_field()) or "").startswith("nimbrel-logs-") and
                   shows_folder(dialog))
            wait_until(lambda: status_line(driver).startswith(f"The path {shown}/nimbrel-logs-")
                       and status_line(driver).endswith(f".zip {REFUSAL}"), 10,
                       "the save dialog's refusal in the status line")
            check(os.listdir(folder) == [], "nothing was exported")
        finally:
            driver.close()


if __name__ == "__main__":
    run_tests(test_a_path_that_is_not_utf8_is_refused)
