#pragma once
// The core's window operations carried out by the GTK shell. Callable from
// any thread: every call hops onto the GUI thread, where the window lives.

#include <functional>

#include "platform/window_ops.h"

namespace nimbrel {

class MainWindow;

class ShellWindowOps final : public WindowOps {
 public:
  // exit_fn ends the main loop with a status; GUI thread.
  explicit ShellWindowOps(std::function<void(int)> exit_fn) : exit_(std::move(exit_fn)) {}

  // GUI thread: the window these operations act on, once it exists.
  void attach(MainWindow* window) { window_ = window; }

  void show_main() override;
  void hide_main() override;
  // No dock on this platform: the setting only asks for the focus.
  void set_show_in_dock(bool show) override;
  void exit(int status) override;

 private:
  MainWindow* window_ = nullptr;  // GUI thread only
  std::function<void(int)> exit_;
};

}  // namespace nimbrel
