#pragma once
// The release manifest "latest.json" that the update endpoint serves:
//
//   {"version": "1.6.0", "notes": "...", "pub_date": "2025-03-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...",
//                                   "signature": "<base64 of the .minisig file>"}}}
//
// "version" (a semantic version) and "platforms" are required, "notes" and
// "pub_date" may be left out. Only this machine's platform entry is read;
// entries for other platforms may hold whatever their own updaters need.
// Plain functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/semantic_version.h"

namespace nimbrel {

// This machine's key in the manifest's "platforms" object.
#if defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-aarch64";
#else
#error "no update platform key for this processor"
#endif

inline constexpr std::string_view kInvalidReleaseJson =
    "Could not fetch a valid release JSON from the remote";

struct PlatformRelease {
  std::string url;
  std::string signature;  // base64 of the .minisig file's text
};

struct ReleaseManifest {
  std::string version_text;  // as the manifest writes it
  SemanticVersion version;
  std::string notes;
  std::string pub_date;
  // This machine's entry; nullopt when the manifest has none.
  std::optional<PlatformRelease> platform;
};

// Text that is not JSON fails with the JSON reader's message and place;
// JSON that is not a manifest of the shape above (a required key missing, a
// value of another type, a version that is not semantic, this platform's
// entry without a text url and signature) fails with kInvalidReleaseJson.
std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text);

// "the platform `{}` was not found in the response `platforms` object"
std::string platform_not_found_text(std::string_view platform);

}  // namespace nimbrel
