/*
 * Turns manifest text into a ReleaseManifest. The text is parsed as JSON, then the top-level text
 * members and the semantic version are taken, then only this machine's entry under "platforms" is
 * read. Text that is not JSON fails with the parser's message, placed at a line and column. Every
 * other rejection returns the same kInvalidReleaseJson text.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace nimbrel {
namespace {

using nlohmann::json;

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidReleaseJson)); }

// The text under key when it is there and a string; "" when it is absent
// and optional; nullopt when it has another type, or is required and absent.
std::optional<std::string> text_member(const json& object, const char* key, bool required) {
  auto it = object.find(key);
  // A missing optional key reads as "", so a manifest without "notes" gives empty notes, not a
  // failure.
  if (it == object.end()) return required ? std::nullopt : std::optional<std::string>("");
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text) {
  json manifest;
  try {
    manifest = json::parse(text);
  } catch (const json::parse_error& e) {
    // e.byte counts from one, so one less is a zero-based offset; 0 stays 0 so the unsigned
    // subtraction cannot wrap.
    return std::unexpected(
        with_line_column(json_parser_message(e.what()), text, e.byte == 0 ? 0 : e.byte - 1));
  }
  if (!manifest.is_object()) return invalid();

  ReleaseManifest release;
  auto version = text_member(manifest, "version", true);
  auto notes = text_member(manifest, "notes", false);
  auto pub_date = text_member(manifest, "pub_date", false);
  if (!version || !notes || !pub_date) return invalid();
  auto parsed = parse_semantic_version(*version);
  if (!parsed) return invalid();
  release.version_text = *version;
  release.version = *parsed;
  release.notes = *notes;
  release.pub_date = *pub_date;

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return invalid();
  // Without this platform's entry the manifest still parses and platform stays nullopt; entries
  // for other platforms are never looked at.
  if (auto entry = platforms->find(kUpdatePlatform); entry != platforms->end()) {
    if (!entry->is_object()) return invalid();
    auto url = text_member(*entry, "url", true);
    auto signature = text_member(*entry, "signature", true);
    if (!url || !signature) return invalid();
    release.platform = PlatformRelease{*url, *signature};
  }
  return release;
}

std::string platform_not_found_text(std::string_view platform) {
  return fmt::format("the platform `{}` was not found in the response `platforms` object", platform);
}

}  // namespace nimbrel
