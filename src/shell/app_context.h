#pragma once
// The application context: Nimbrel's identity, its one window, the update
// facility's settings and the permission table, all fixed when the program
// is built. Assembled once on the context thread at start-up, read-only (and
// so shared by every thread) afterwards. Knows nothing of GTK.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/product.h"
#include "core/semantic_version.h"
#include "shell/permissions.h"

namespace nimbrel {

inline constexpr std::string_view kMainWindowLabel = "main";

// The one window of the program. Only title and size differ from the
// toolkit's defaults; the rest is listed because the shell relies on it.
struct WindowConfig {
  std::string label{kMainWindowLabel};
  std::string page = "index.html";
  std::string title{kProductName};
  int width = 620;
  int height = 640;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool skip_taskbar = false;
};

struct PackageInfo {
  std::string name{kProductName};
  SemanticVersion version;
  std::string authors = "Quessel Laboratory Systems";
  std::string description = "Quessel GCD monitoring tray program";
  std::string package_name = "nimbrel";
};

struct AppContext {
  std::string product_name{kProductName};
  SemanticVersion version;
  std::string identifier;
  WindowConfig main_window;
  // The bundle's icon list, in order (the first is the window's own icon).
  std::vector<std::string> icons;
  // The update facility's settings: {"updater": {"endpoints": [..], "pubkey": ".."}}.
  nlohmann::json updater;
  PackageInfo package;
  PermissionTable permissions;
};

// Assembles the context from the constants of the build. Fails only if one
// of them does not parse, which would be a fault of the build.
std::expected<AppContext, std::string> generate_context();

}  // namespace nimbrel
