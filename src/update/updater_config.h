#pragma once
// What the update facility is built from: the release-manifest endpoint and
// the minisign public key (both build settings), the running version, the
// file that an update replaces and how the program starts again. Plain
// values; any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/semantic_version.h"

namespace nimbrel {

// Starts the installed executable in place of this process. Returns only
// when that failed, with the system's text.
using Restarter = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

struct UpdaterConfig {
  // The one HTTPS URL of the release manifest; empty when the build set none.
  std::string endpoint;
  // base64 of the minisign public-key file (its comment line and key line).
  // Empty when the build set none: then no package can be verified, and so
  // none is ever installed.
  std::string pubkey;
  SemanticVersion current_version;
  // The file an update replaces; empty means the running executable. Tests
  // point it at a copy.
  std::filesystem::path executable;
  // Null means restart_in_place (update/install.h); tests record the call
  // instead of replacing the test program.
  Restarter restart;
};

// The settings the program was built with (NIMBREL_UPDATE_ENDPOINT,
// NIMBREL_UPDATE_PUBKEY) and its own version; fails only when that version
// does not read as a semantic version, a fault of the build.
std::expected<UpdaterConfig, std::string> updater_config_from_build();

}  // namespace nimbrel
