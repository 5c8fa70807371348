/*
 * Serves the page's settings commands. get_settings combines the stored config with whether a
 * token exists into one JSON view. Each setter changes one field through modify_config and only
 * then acts on the running program: a hub address change asks for a reconnect, the autostart flag
 * goes to the login item, and the dock flag goes to the window when there is one. A failed save
 * therefore changes nothing else. A failed follow-up step reports an error even though the new
 * value is already saved.
 */
#include "commands/settings_commands.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "events/reconnect_signal.h"
#include "hub/token_check.h"
#include "platform/login_item.h"
#include "platform/window_ops.h"
#include "store/config.h"
#include "store/token_store.h"

namespace nimbrel {
namespace {

const char* flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string folders_debug_text(const std::vector<std::string>& folders) {
  // Two folders /a and /b give ["/a", "/b"]; an empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(folders[i]);
  }
  out += "]";
  return out;
}

CommandResult get_settings(App& app) {
  log::debug(log::target::kLib, "cmd get_settings");
  auto config = load_config(app);
  if (!config) return std::unexpected(config.error());
  // Only whether a token is stored reaches the view, never its text.
  auto token = get_token(app);
  if (!token) return std::unexpected(token.error());
  SettingsView view;
  view.hub_url = std::move(config->hub_url);
  view.folders = std::move(config->folders);
  view.has_token = token->has_value();
  view.show_in_dock = config->show_in_dock;
  view.autostart = config->autostart;
  return JsonReply::of(settings_view_json(view));
}

CommandResult set_hub_url(App& app, std::string hub_url) {
  log::debug(log::target::kLib, "cmd set_hub_url: {}", hub_url);
  // The normalized form, not the text the page sent, is stored; a failed save returns before any
  // reconnect is asked.
  const std::string normalized = normalize_hub_url(hub_url);
  auto saved = modify_config(app, [&](NimbrelConfig& config) { config.hub_url = normalized; });
  if (!saved) return std::unexpected(saved.error());
  request_reconnect(app);
  return JsonReply::null();
}

CommandResult set_folders(App& app, std::vector<std::string> folders) {
  log::debug(log::target::kLib, "cmd set_folders: {}", folders_debug_text(folders));
  // folders is moved into the config here, so the debug line above must read it first.
  auto saved =
      modify_config(app, [&](NimbrelConfig& config) { config.folders = std::move(folders); });
  if (!saved) return std::unexpected(saved.error());
  return JsonReply::null();
}

CommandResult set_autostart(App& app, bool autostart) {
  log::debug(log::target::kLib, "cmd set_autostart: {}", flag_text(autostart));
  auto saved = modify_config(app, [&](NimbrelConfig& config) { config.autostart = autostart; });
  if (!saved) return std::unexpected(saved.error());
  // Applied on every call, also when the flag did not change, so that an
  // entry removed by hand comes back.
  LoginItem* login = app.login_item();
  if (login == nullptr) return std::unexpected(std::string("start at login is not available"));
  auto applied = autostart ? login->enable() : login->disable();
  if (!applied) return std::unexpected(applied.error());
  return JsonReply::null();
}

CommandResult set_show_in_dock(App& app, bool show_in_dock) {
  log::debug(log::target::kLib, "cmd set_show_in_dock: {}", flag_text(show_in_dock));
  auto saved =
      modify_config(app, [&](NimbrelConfig& config) { config.show_in_dock = show_in_dock; });
  if (!saved) return std::unexpected(saved.error());
  // There is no dock here; the shell only brings a visible window to the
  // front, and never shows a hidden one.
  if (WindowOps* window = app.window(); window != nullptr) window->set_show_in_dock(show_in_dock);
  return JsonReply::null();
}

}  // namespace nimbrel
