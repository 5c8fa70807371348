#include "commands/page_service_commands.h"

#include "core/app.h"
#include "core/export_destination.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/write_all.h"
#include "platform/notifier.h"

namespace nimbrel {
namespace {

// Creates or empties path and writes bytes exactly; no folder is created.
// A failure part way leaves what was written so far. The program's own files
// (logs, database, settings) are never a destination.
std::expected<void, std::string> write_file(const App& app, const std::string& path,
                                            std::string_view bytes) {
  auto file = open_export_destination(path, not_a_program_file(app.paths(), path));
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->get(), bytes); !written) {
    return std::unexpected(os_error_text(written.error()));
  }
  // A full disk may only show when the data is flushed at close.
  if (const int error = file->close(); error != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace

CommandResult export_csv(App& app, std::string dest, std::string csv) {
  log::debug(log::target::kLib, "cmd export_csv -> {}", dest);
  if (auto written = write_file(app, dest, csv); !written) return std::unexpected(written.error());
  log::info(log::target::kLib, "csv exported to {}", dest);
  return JsonReply::null();
}

CommandResult log_message(App& /*app*/, std::string level, std::string message) {
  log::Level chosen = log::Level::Info;
  if (level == "warn") chosen = log::Level::Warn;
  if (level == "error") chosen = log::Level::Error;
  log::write(chosen, log::target::kWebview, message);
  return JsonReply::null();
}

CommandResult test_notification(App& app) {
  log::debug(log::target::kLib, "cmd test_notification");
  Notifier* notifier = app.notifier();
  if (notifier == nullptr) {
    return std::unexpected(std::string("desktop notifications are not available"));
  }
  auto shown = notifier->show(kTestNotificationTitle, kTestNotificationBody);
  if (!shown) return std::unexpected(shown.error());
  return JsonReply::null();
}

}  // namespace nimbrel
