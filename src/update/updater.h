#pragma once
// The update facility: asks the release endpoint whether a newer version is
// offered, downloads its package, checks the package's minisign signature
// against the configured key and that it is a program for this machine,
// installs it over the running executable and starts it in place of this
// process. The commands build one for each call; it keeps nothing between
// calls. A download is held to the limits of its settings (updater_config.h):
// a package larger than allowed, announced or not, and a download slower
// than allowed both end it with an error.
//
// Threads: none of its own. Each call runs on the caller's thread and waits
// on the network there (the update commands run on threads of their own).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "update/manifest.h"
#include "update/running_program.h"
#include "update/updater_config.h"

namespace nimbrel {

class App;

inline constexpr std::string_view kNoEndpoint = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoPublicKey =
    "Updater does not have a public key set, so no update can be verified.";
inline constexpr std::string_view kInsecurePackageUrl =
    "The update package URL must use a secure protocol like `https`.";
inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";

// A newer release that the manifest offers for this machine.
struct UpdateOffer {
  std::string version;          // as the manifest writes it
  std::string current_version;  // the running version's text
  std::string notes;
  std::string pub_date;
  PlatformRelease package;
};

// Called for each part of the download as it arrives: its length, and the
// whole length when the server said it.
using DownloadProgress =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total_length)>;
// Called once the whole package has arrived, before it is checked.
using DownloadFinished = std::function<void()>;

class Updater {
 public:
  // Fails without an endpoint (kNoEndpoint), with one that is not https
  // (kInsecureEndpoint), or when the running program's file cannot be found.
  static std::expected<Updater, std::string> build(const App& app, UpdaterConfig config);

  // Fetches the manifest. An offer only for a version of strictly higher
  // precedence than the running one; nullopt otherwise. A newer version
  // without an entry for this machine is an error.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;

  // Downloads the offer's package beside the executable, checks it and
  // installs it. Refuses when the running program's file is no longer at its
  // path. Removes what killed downloads left beside the executable first.
  // Any failure removes the download and leaves the executable as it was.
  // Logs the download's size and time once it has arrived.
  std::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                        const DownloadProgress& on_chunk,
                                                        const DownloadFinished& on_finished) const;

  // Starts the installed executable in place of this process. Returns only
  // on failure.
  std::expected<void, std::string> restart() const;

  // The file an update replaces.
  const std::filesystem::path& executable() const { return running_.path; }

 private:
  Updater(const App& app, UpdaterConfig config, RunningProgram running)
      : app_(&app), config_(std::move(config)), running_(std::move(running)) {}

  const App* app_;
  UpdaterConfig config_;
  RunningProgram running_;
};

}  // namespace nimbrel
