#pragma once
// The application's directories, named after its identifier under the XDG
// base directories.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kAppIdentifier = "com.quessel.nimbrel";

// The program's own files in those directories.
inline constexpr std::string_view kConfigFileName = "config.json";  // in config_dir
inline constexpr std::string_view kDbFileName = "nimbrel.db";       // in data_dir

struct AppPaths {
  std::filesystem::path config_dir;  // holds config.json
  std::filesystem::path data_dir;    // holds nimbrel.db
  std::filesystem::path log_dir;     // holds nimbrel.log and its rotated files
};

// Resolves the directories from XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_STATE_HOME (falling back to ~/.config, ~/.local/share, ~/.local/state).
// Fails when neither the XDG variable nor HOME gives an absolute path.
std::expected<AppPaths, std::string> resolve_app_paths();

// Creates dir with every missing parent; the system's error text on failure.
std::expected<std::filesystem::path, std::string> ensure_dir(const std::filesystem::path& dir);

}  // namespace nimbrel
