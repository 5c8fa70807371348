#pragma once
// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) titled
// "Nimbrel" with the menu "Show Nimbrel" / "Quit". Built once by the setup
// hook; lives on the GUI thread until the process ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace nimbrel {

struct TrayHandlers {
  std::function<void()> show;  // "Show Nimbrel"
  std::function<void()> quit;  // "Quit"
};

class Tray {
 public:
  // Builds the menu and the indicator; any failure is the setup hook's.
  static std::expected<std::unique_ptr<Tray>, std::string> build(TrayHandlers handlers);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Routes a menu item's id ("show", "quit") to its handler; other ids are
  // ignored.
  void on_menu_event(std::string_view id);

 private:
  explicit Tray(TrayHandlers handlers);
  struct Widgets;
  TrayHandlers handlers_;
  std::unique_ptr<Widgets> widgets_;
};

// Writes the tray picture once as a PNG into the user's runtime directory
// ($XDG_RUNTIME_DIR, else the temporary directory) and returns its path.
std::expected<std::filesystem::path, std::string> write_tray_icon();

}  // namespace nimbrel
