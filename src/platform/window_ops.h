#pragma once
// Window operations the core may ask of the shell (show, hide, exit). The
// shell's implementation marshals every call onto the GUI thread.

#include <string_view>

namespace nimbrel {

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void show_main() = 0;
  virtual void hide_main() = 0;
  virtual void set_show_in_dock(bool show) = 0;
  virtual void exit(int status) = 0;
};

}  // namespace nimbrel
