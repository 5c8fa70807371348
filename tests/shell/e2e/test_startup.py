"""Start-up as a whole: failures end with status 101 (before or after the
window, as the failing part dictates), and what must not stop start-up does
not."""

import os

from harness import Program, Sandbox, TrayWatcher, binary, check, run_tests

watcher = None


def start_and_wait_for_tray(sandbox, args=()):
    watcher.items.clear()
    program = Program(sandbox, binary("NIMBREL_BIN"), args)
    item = watcher.wait_item(program=program)
    return program, item


def quit_program(program, item):
    item.click("Quit")
    status = program.wait(10, pump=watcher.pump)
    check(status == 0, f"exit status {status}; stderr:\n{program.stderr()}")


def test_a_database_that_is_not_sqlite_ends_start_up_with_101_after_the_window():
    with Sandbox() as sandbox:
        os.makedirs(sandbox.data_dir)
        with open(os.path.join(sandbox.data_dir, "nimbrel.db"), "wb") as f:
            f.write(b"this is not a database, " * 200)
        program = Program(sandbox, binary("NIMBREL_BIN"))
        try:
            status = program.wait(20)
            stderr = program.stderr()
            check(status == 101, f"exit status {status}; stderr:\n{stderr}")
            # The setup hook ran (it writes the start line), and it only runs
            # once the window exists.
            check("failed to set up the application: " in stderr, stderr)
            check("not a database" in stderr, stderr)
            check("Nimbrel 1.5.0 starting" in sandbox.log_text(), sandbox.log_text())
            check(not watcher.items, "a tray icon was built")
        finally:
            program.kill()


def test_an_uncreatable_log_directory_ends_start_up_with_101_before_any_window():
    with Sandbox() as sandbox:
        state_home = sandbox.env["XDG_STATE_HOME"]
        os.rmdir(state_home)
        with open(state_home, "w") as f:
            f.write("a file where the state directory should be")
        program = Program(sandbox, binary("NIMBREL_BIN"))
        try:
            status = program.wait(20)
            stderr = program.stderr()
            check(status == 101, f"exit status {status}; stderr:\n{stderr}")
            check("failed to build the application: " in stderr, stderr)
            check("Nimbrel 1.5.0 starting" not in program.stdout(), "the setup hook ran")
            check(not os.path.exists(sandbox.data_dir), "the database was created")
        finally:
            program.kill()


def test_invalid_settings_still_start_and_leave_start_at_login_alone():
    with Sandbox() as sandbox:
        sandbox.write_config('{"hub_url": "https://hub.example", "debug_logging": false')
        program, item = start_and_wait_for_tray(sandbox)
        try:
            check(os.path.exists(os.path.join(sandbox.data_dir, "nimbrel.db")), "no database")
            check(not os.path.exists(sandbox.autostart_entry), "start at login was changed")
            check("config: " not in program.stdout(), "a configuration record was written")
            quit_program(program, item)
            # File logging stayed on: the log holds more than the start line.
            log = sandbox.log_text()
            check("Nimbrel 1.5.0 starting" in log and len(log.splitlines()) > 1, log)
        finally:
            program.kill()


def test_first_start_turns_start_at_login_on_and_arguments_change_nothing():
    with Sandbox() as sandbox:
        program, item = start_and_wait_for_tray(sandbox, args=("--help", "--version", "-x"))
        try:
            # The tray comes last in the setup hook: the entry is written by now.
            check(os.path.exists(sandbox.autostart_entry), "no autostart entry")
            with open(sandbox.autostart_entry) as f:
                text = f.read()
            check(f"\nExec={binary('NIMBREL_BIN')}\n" in text, text)
            quit_program(program, item)
        finally:
            program.kill()


if __name__ == "__main__":
    watcher = TrayWatcher()
    run_tests(test_a_database_that_is_not_sqlite_ends_start_up_with_101_after_the_window,
              test_an_uncreatable_log_directory_ends_start_up_with_101_before_any_window,
              test_invalid_settings_still_start_and_leave_start_at_login_alone,
              test_first_start_turns_start_at_login_on_and_arguments_change_nothing)
