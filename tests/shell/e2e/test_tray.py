"""The tray icon over D-Bus: its title, picture and two-item menu; "Quit"
ends the program with status 0."""

import os

from harness import (Program, Sandbox, TrayWatcher, binary, check, is_mapped, png_size,
                     program_window, run_tests, wait_until)


def test_tray_menu_holds_show_and_quit_and_quit_ends_with_status_0():
    with Sandbox() as sandbox:
        watcher = TrayWatcher()
        program = Program(sandbox, binary("NIMBREL_BIN"))
        try:
            item = watcher.wait_item(program=program)
            check(item.prop("Title") == "Nimbrel", f"title {item.prop('Title')!r}")
            check(item.prop("Status") == "Active", f"status {item.prop('Status')!r}")

            # The 32 x 32 picture, written into the user's runtime directory.
            icon = os.path.join(item.prop("IconThemePath"), item.prop("IconName") + ".png")
            check(icon.startswith(sandbox.env["XDG_RUNTIME_DIR"] + "/"), f"icon at {icon}")
            check(png_size(icon) == (32, 32), f"icon size {png_size(icon)}")

            entries = item.menu_items()
            labels = [props.get("label") for _, props in entries]
            check(labels == ["Show Nimbrel", "Quit"], f"menu {entries}")
            for _, props in entries:
                check(props.get("type", "standard") == "standard", f"not a plain item: {props}")
                check(props.get("enabled", True), f"disabled item: {props}")
                check(props.get("visible", True), f"hidden item: {props}")
                check("shortcut" not in props, f"item with an accelerator: {props}")

            window = wait_until(lambda: program_window(program.pid), 10, "the window")
            check(is_mapped(window), "the window is not shown at start")

            item.click("Quit")
            status = program.wait(10, pump=watcher.pump)
            check(status == 0, f"exit status {status}; stderr:\n{program.stderr()}")
        finally:
            program.kill()


if __name__ == "__main__":
    run_tests(test_tray_menu_holds_show_and_quit_and_quit_ends_with_status_0)
