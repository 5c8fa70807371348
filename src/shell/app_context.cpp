/*
 * Assembles the application context from build constants; it fails only when the product version
 * text does not parse as a semantic version.
 */
#include "shell/app_context.h"

#include <utility>

#include "build_info.h"
#include "core/paths.h"

namespace nimbrel {

std::expected<AppContext, std::string> generate_context() {
  AppContext context;
  auto version = parse_semantic_version(kProductVersion);
  if (!version) return std::unexpected(version.error());
  // The same parsed version fills both the context and the package information.
  context.version = *version;
  context.identifier = std::string(kAppIdentifier);
  context.main_window = WindowConfig{};
  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  context.updater = {{"updater",
                      {{"endpoints", nlohmann::json::array({build::kUpdateEndpoint})},
                       {"pubkey", build::kUpdatePubkey}}}};
  context.package.version = *version;
  context.permissions = PermissionTable::granted();
  return context;
}

}  // namespace nimbrel
