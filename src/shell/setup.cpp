#include "shell/setup.h"

#include <memory>
#include <utility>

#include "core/app.h"
#include "core/log.h"
#include "core/log_setup.h"
#include "events/event_stream.h"
#include "platform/login_item.h"
#include "scanner/scanner.h"
#include "store/config.h"
#include "store/db.h"
#include "store/token_store.h"
#include "update/install.h"
#include "update/running_program.h"
#include "uploader/uploader.h"

namespace nimbrel {
namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Applies the settings read at start. Skipped as a whole when config.json
// cannot be read: file logging then stays on and start at login is left as
// it is.
void apply_settings(const App& app) {
  auto config = load_config(app);
  if (!config) return;
  set_debug_logging(config->debug_logging);
  // Only whether a token is stored, never the token.
  auto token = get_token(app);
  const bool token_present = token.has_value() && token->has_value();
  log::debug(log::target::kLib,
             "config: hub_url={}, folders={}, autostart={}, show_in_dock={}, debug_logging={}, "
             "token_present={}",
             config->hub_url, config->folders.size(), bool_text(config->autostart),
             bool_text(config->show_in_dock), bool_text(config->debug_logging),
             bool_text(token_present));
  // Runs on every start so the entry always follows the setting; a failure
  // here must not keep the program from starting.
  if (LoginItem* login = app.login_item(); login != nullptr) {
    auto ignored = config->autostart ? login->enable() : login->disable();
    (void)ignored;
  }
}

}  // namespace

std::expected<void, std::string> setup(App& app, Workers& workers, const TrayBuilder& build_tray) {
  prune_logs(app);
  log::info(log::target::kLib, "Nimbrel 1.5.0 starting");
  // An update download killed with the program (kill -9, a crash, a power
  // cut) left its file beside the executable.
  if (auto running = running_program(kRunningProgramLink)) remove_leftover_downloads(running->path);
  apply_settings(app);

  auto data_dir = app.data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto connection = open_db(*data_dir);
  if (!connection) return std::unexpected(connection.error());
  auto db = std::make_shared<Db>(std::move(*connection));
  app.set_db(db);
  app.set_scan_reset(std::make_shared<ScanReset>());

  // Rows a killed process left in "uploading" go back to the queue. Nothing
  // is emitted: the window reads the list when it asks for it.
  if (auto guard = lock_db(*db)) {
    auto ignored = recover_uploading(guard->connection());
    (void)ignored;
  }

  workers.scanner = spawn_scanner(app);
  workers.uploader = spawn_uploader(app);
  workers.event_stream = spawn_event_stream(app);  // registers ReconnectSignal

  if (auto tray = build_tray(); !tray) return std::unexpected(tray.error());
  return {};
}

}  // namespace nimbrel
