#pragma once
// What the update facility is built from: the release-manifest endpoint and
// the minisign public key (both build settings), the running version, the
// running program's file that an update replaces, how the program starts
// again, and the limits of a package download. Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/semantic_version.h"
#include "update/running_program.h"

namespace nimbrel {

// The largest package the updater takes. The program's own executable is a
// few MiB; a release server, or whoever stands in for it, that offers more
// than this is not offering Nimbrel, and must not fill the disk beside it.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{256} * 1024 * 1024;
// A download that brings in less than kMinDownloadRate bytes per second,
// averaged over kSlowDownloadWindow, has as good as stopped: it ends with an
// error instead of holding the command (and the folder's temporary file)
// for as long as the server cares to trickle.
inline constexpr std::uint64_t kMinDownloadRate = 1024;
inline constexpr std::chrono::milliseconds kSlowDownloadWindow = std::chrono::seconds(60);

struct DownloadLimits {
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::uint64_t min_bytes_per_second = kMinDownloadRate;
  std::chrono::milliseconds slow_window = kSlowDownloadWindow;
};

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
  // A link to the running program's file, as the system keeps one: the file
  // an update replaces is where it points, and an update is installed only
  // while that path still names the very file the program was started from.
  // Tests hold a copy open and give its /proc/self/fd link.
  std::filesystem::path program_link = kRunningProgramLink;
  // Null means restart_in_place (update/install.h); tests record the call
  // instead of replacing the test program.
  Restarter restart;
  // The program keeps the defaults; tests make them small.
  DownloadLimits limits;
};

// The settings the program was built with (NIMBREL_UPDATE_ENDPOINT,
// NIMBREL_UPDATE_PUBKEY) and its own version; fails only when that version
// does not read as a semantic version, a fault of the build.
std::expected<UpdaterConfig, std::string> updater_config_from_build();

}  // namespace nimbrel
