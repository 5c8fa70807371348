#include "shell/linux/autostart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/paths.h"

namespace nimbrel {
namespace {

constexpr std::string_view kEntryName = "com.quessel.nimbrel.desktop";

// Characters that make the desktop-entry rules require a quoted argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::expected<std::string, std::string> exec_value_for(std::string_view program) {
  if (program.empty()) return std::unexpected(std::string("the executable path is empty"));
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(fmt::format("the executable path cannot be started from an autostart "
                                         "entry: it holds a control character"));
    }
  }
  // Step 1, the argument: quote it when it holds a reserved character, and
  // escape ", `, $ and \ inside the quotes. A literal % is doubled either way
  // so it is not read as a field code.
  const bool quote = program.find_first_of(kReserved) != std::string_view::npos;
  std::string argument;
  if (quote) argument += '"';
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  // Step 2, the string value: every backslash is written twice in the file.
  std::string value;
  for (char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& executable) {
  auto exec = exec_value_for(executable.string());
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Nimbrel\n"
      "Comment=Uploads instrument result files to the laboratory hub\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable)
    : dir_(std::move(autostart_dir)), executable_(std::move(executable)) {}

std::expected<XdgAutostart, std::string> XdgAutostart::for_this_program() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("could not resolve XDG_CONFIG_HOME: HOME is not set"));
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot find the running executable: {}", ec.message()));
  return XdgAutostart(config / "autostart", exe);
}

std::filesystem::path XdgAutostart::entry_path() const { return dir_ / kEntryName; }

std::expected<void, std::string> XdgAutostart::enable() {
  auto text = autostart_entry_text(executable_);
  if (!text) return std::unexpected(text.error());
  if (auto dir = ensure_dir(dir_); !dir) return std::unexpected(dir.error());
  // Written beside the entry and renamed over it, so a session that starts
  // while we write never sees half an entry.
  const auto target = entry_path();
  const auto temp = dir_ / fmt::format(".{}.{}.tmp", kEntryName, ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return std::unexpected(fmt::format("cannot write {}", temp.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);  // no entry is no error
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(entry_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

}  // namespace nimbrel
