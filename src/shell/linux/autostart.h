#pragma once
// Start at login through XDG autostart: one desktop entry
// $XDG_CONFIG_HOME/autostart/com.quessel.nimbrel.desktop that starts the
// running executable with no arguments. Plain file operations, safe from any
// thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/login_item.h"

namespace nimbrel {

class XdgAutostart final : public LoginItem {
 public:
  // autostart_dir: the folder of the entry; executable: what Exec starts.
  XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable);

  // The folder from XDG_CONFIG_HOME (else ~/.config) and the running
  // executable (/proc/self/exe).
  static std::expected<XdgAutostart, std::string> for_this_program();

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path executable_;
};

// The desktop entry's text for an executable; fails for a path that an Exec
// key cannot carry (a control character such as a line break).
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& executable);

// The Exec value that starts exactly `program` with no arguments, quoted and
// escaped as desktop entries require.
std::expected<std::string, std::string> exec_value_for(std::string_view program);

}  // namespace nimbrel
