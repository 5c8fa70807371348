/*
 * Fills the updater settings from the build's endpoint and key and the parsed product version;
 * other fields keep their header defaults.
 */
#include "update/updater_config.h"

#include "build_info.h"
#include "core/product.h"

namespace nimbrel {

std::expected<UpdaterConfig, std::string> updater_config_from_build() {
  auto version = parse_semantic_version(kProductVersion);
  // An unparsable version returns the parser's own error text, and no settings are made.
  if (!version) return std::unexpected(version.error());
  UpdaterConfig config;
  config.endpoint = build::kUpdateEndpoint;
  config.pubkey = build::kUpdatePubkey;
  config.current_version = *version;
  return config;
}

}  // namespace nimbrel
