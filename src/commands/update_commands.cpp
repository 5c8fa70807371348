#include "commands/update_commands.h"

#include <utility>

#include "commands/dispatcher.h"
#include "core/log.h"
#include "update/updater.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// Every call builds its own updater and makes its own check; failures go
// to the page unchanged and unlogged (the page's start-up check ignores
// them).
std::expected<Updater, std::string> obtain(App& app,
                                           const std::expected<UpdaterConfig, std::string>& config) {
  if (!config) return std::unexpected(config.error());
  return Updater::build(app, *config);
}

CommandResult check_for_update(App& app, const std::expected<UpdaterConfig, std::string>& config) {
  log::debug(log::target::kLib, "cmd check_for_update");
  auto updater = obtain(app, config);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) {
    log::debug(log::target::kLib, "no update available");
    return JsonReply::null();
  }
  log::info(log::target::kLib, "update available: {} (current {})", (*offer)->version,
            (*offer)->current_version);
  return JsonReply::of(json((*offer)->version));
}

CommandResult install_update(App& app, const std::expected<UpdaterConfig, std::string>& config) {
  log::info(log::target::kLib, "cmd install_update: downloading");
  auto updater = obtain(app, config);
  if (!updater) return std::unexpected(updater.error());
  // Always a fresh check: what is installed is what the manifest offers
  // now, not the version the page showed earlier.
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return std::unexpected(std::string("No update available."));
  auto installed = updater->download_and_install(
      **offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return std::unexpected(installed.error());
  log::info(log::target::kLib, "update installed; restarting");
  // Returns only when the new program could not be started; the update is
  // in place all the same and runs at the next start.
  auto restarted = updater->restart();
  return std::unexpected(restarted ? std::string("the installed update did not start")
                                   : restarted.error());
}

void add_commands(Dispatcher& dispatcher, std::expected<UpdaterConfig, std::string> config) {
  dispatcher.add("check_for_update", CommandKind::Async,
                 [config](App& app, const json&) { return check_for_update(app, config); });
  dispatcher.add("install_update", CommandKind::Async,
                 [config](App& app, const json&) { return install_update(app, config); });
}

}  // namespace

void register_update_commands(Dispatcher& dispatcher) {
  add_commands(dispatcher, updater_config_from_build());
}

void register_update_commands(Dispatcher& dispatcher, UpdaterConfig config) {
  add_commands(dispatcher, std::move(config));
}

}  // namespace nimbrel
