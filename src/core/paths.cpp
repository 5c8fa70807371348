/*
 * Resolves the config, data and log directories from the XDG variables or HOME, each with the
 * application identifier appended, and creates a directory tree on demand. resolve_app_paths stops
 * at the first base that cannot be resolved, so its error names that variable.
 */
#include "core/paths.h"

#include <cstdlib>
#include <system_error>

namespace nimbrel {
namespace {

// An XDG base directory: the variable when it holds an absolute path (XDG
// says relative values are to be ignored), else HOME + fallback.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable,
                                                           std::string_view fallback) {
  // An empty or relative value counts as unset and falls through to HOME.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("could not resolve ") + variable +
                           ": HOME is not set to an absolute path");
  }
  // For example, HOME=/home/u with the fallback ".local/state" gives /home/u/.local/state.
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<AppPaths, std::string> resolve_app_paths() {
  auto config = base_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = base_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto state = base_dir("XDG_STATE_HOME", ".local/state");
  if (!state) return std::unexpected(state.error());
  const std::string id(kAppIdentifier);
  // The log directory is one level deeper than the others: <state>/<identifier>/logs.
  return AppPaths{*config / id, *data / id, *state / id / "logs"};
}

std::expected<std::filesystem::path, std::string> ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An already existing directory is no error: create_directories then returns false without
  // setting ec.
  if (ec) return std::unexpected(ec.message());
  return dir;
}

}  // namespace nimbrel
