"""The program's commands called from the page over the real bridge
(automation build), with the keyring and the fake hub: settings read and
changed, a token verified and stored in the Secret Service, the file list,
and the rejections a page sees for an unknown name, a wrong argument and a
failing body. The exports to a FIFO and to the running log are refused at
once, and the window answers on."""

import json
import os

from harness import (FakeHubServer, Keyring, Sandbox, WebDriver, binary, check, run_tests,
                     wait_until)

TOKEN = "e2e-token"


def ok(driver, cmd, args=None):
    reply = driver.call_native(cmd, args or {})
    check(reply["ok"], f"{cmd} {args}: {reply}")
    return reply["value"]


def rejected(driver, cmd, args=None):
    reply = driver.call_native(cmd, args or {})
    check(not reply["ok"], f"{cmd} {args} was not rejected: {reply}")
    return reply["error"]


def test_commands_through_the_page():
    with Sandbox() as sandbox:
        keyring = Keyring(sandbox)
        hub = FakeHubServer(sandbox, TOKEN, "ro")
        driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"))
        config = os.path.join(sandbox.config_dir, "config.json")
        try:
            driver.wait_rendered()

            check(ok(driver, "get_settings") == {"hub_url": "", "folders": [], "has_token": False,
                                                 "show_in_dock": True, "autostart": True},
                  "the defaults")
            check(ok(driver, "set_folders", {"folders": ["/lab/a", "/lab/a"]}) is None, "null reply")
            check(json.load(open(config))["folders"] == ["/lab/a", "/lab/a"], "folders saved")

            # A token the hub rejects stores nothing; one it accepts is kept
            # in the Secret Service and the URL in config.json.
            check(rejected(driver, "set_token", {"hubUrl": hub.url, "token": "wrong"})
                  == "Invalid token \u2014 the hub rejected it. Nothing saved.", "401 text")
            check(ok(driver, "get_settings")["has_token"] is False, "nothing stored")
            check(ok(driver, "set_token", {"hubUrl": f"  {hub.url}/ ", "token": f" {TOKEN} "}) is None,
                  "token saved")
            settings = ok(driver, "get_settings")
            check(settings["has_token"] is True and settings["hub_url"] == hub.url, f"{settings}")
            check(settings["folders"] == ["/lab/a", "/lab/a"], "the folders were kept")
            check(ok(driver, "connection_status") == {"state": "connected", "detail": hub.url,
                                                      "access": "ro"}, "connected read-only")
            check(ok(driver, "get_files", {"filter": "all", "search": "", "batch": ""}) == [],
                  "no files yet")

            # Rejections reach the page as errors carrying the text.
            check(rejected(driver, "Get_settings") == "command Get_settings not found", "case counts")
            error = rejected(driver, "set_autostart", {"autostart": "true"})
            check("set_autostart" in error and "`autostart`" in error, error)
            error = rejected(driver, "get_files", {"filter": "all", "search": ""})
            check("get_files" in error and "`batch`" in error, error)
            check(rejected(driver, "set_token", {"hubUrl": hub.url, "token": "  "}) == "Token is empty.",
                  "a body's own failure is its plain text")

            check(ok(driver, "clear_token") is None, "cleared")
            check(ok(driver, "connection_status")["state"] == "no_token", "no token after clearing")
        finally:
            driver.close()
            hub.close()
            keyring.close()


def test_exports_refuse_a_fifo_and_the_running_log_at_once():
    with Sandbox() as sandbox:
        # Debug logging on: the page's own lines reach the log file.
        sandbox.write_config(json.dumps({"debug_logging": True}))
        fifo = os.path.join(sandbox.root, "exports.pipe")
        os.mkfifo(fifo)
        reader = None
        driver = WebDriver(sandbox, binary("NIMBREL_AUTOMATION_BIN"))
        try:
            driver.wait_rendered()
            # The commands run on the window's thread: one waiting for a
            # reader of the FIFO would hold the window until the driver's
            # script timeout. Nothing reads from it unless the test failed.
            refused = f"{fifo} is not a regular file; choose another file"
            try:
                check(rejected(driver, "export_csv", {"dest": fifo, "csv": "Sample ID,S1\n"}) == refused,
                      "export_csv to a FIFO")
                check(rejected(driver, "export_logs", {"dest": fifo}) == refused, "export_logs to a FIFO")
            except Exception:
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                raise
            check(ok(driver, "plugin:app|version") == "1.5.0", "the window still answers")

            running = os.path.join(sandbox.log_dir, "nimbrel.log")
            before = sandbox.log_text()
            check(rejected(driver, "export_logs", {"dest": running})
                  == f"{running} is a log file of Nimbrel; choose another file", "the running log")
            check(sandbox.log_text().startswith(before), "the running log was kept")
            ok(driver, "log_message", {"level": "info", "message": "after the refused export"})
            wait_until(lambda: "after the refused export" in sandbox.log_text()[len(before):], 10,
                       "the log file to go on")
        finally:
            driver.close()
            if reader is not None:
                os.close(reader)


if __name__ == "__main__":
    run_tests(test_commands_through_the_page, test_exports_refuse_a_fifo_and_the_running_log_at_once)
