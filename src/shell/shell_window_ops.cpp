/*
 * Queues each window operation onto the GUI thread with on_main_thread. There, show, hide and
 * focus act on the attached window, or do nothing if none is attached when the queued call runs.
 * exit hands its status to the constructor's function.
 */
#include "shell/shell_window_ops.h"

#include "shell/main_thread.h"
#include "shell/window.h"

namespace nimbrel {

void ShellWindowOps::show_main() {
  on_main_thread([this] {
    if (window_ != nullptr) window_->show_and_focus();
  });
}

void ShellWindowOps::hide_main() {
  on_main_thread([this] {
    if (window_ != nullptr) window_->hide();
  });
}

void ShellWindowOps::set_show_in_dock(bool /*show*/) {
  on_main_thread([this] {
    if (window_ != nullptr) window_->focus_if_visible();
  });
}

void ShellWindowOps::exit(int status) {
  on_main_thread([this, status] { exit_(status); });
}

}  // namespace nimbrel
