#include "commands/file_commands.h"

#include <memory>

#include "core/app.h"
#include "core/log.h"
#include "store/db.h"
#include "store/file_row.h"
#include "store/window_queries.h"

namespace nimbrel {
namespace {

// The database is opened by the setup hook before the page can call; a call
// that comes earlier gets this instead of a crash.
constexpr std::string_view kNoDatabase = "the database is not open yet";

std::expected<std::shared_ptr<Db>, std::string> database(const App& app) {
  auto db = app.db();
  if (!db) return std::unexpected(std::string(kNoDatabase));
  return db;
}

// The steps every changing command shares after its entry line: the
// statement (which takes and releases the lock itself), the scan reset for
// clear_files, then the event, whose failure does not undo the change.
template <typename Statement>
CommandResult change_rows(App& app, Statement statement, bool reset_scan = false) {
  auto db = database(app);
  if (!db) return std::unexpected(db.error());
  auto changed = statement(**db);
  if (!changed) return std::unexpected(changed.error());
  if (reset_scan) {
    if (auto reset = app.scan_reset()) reset->requested.store(true, std::memory_order_seq_cst);
  }
  auto ignored = app.emit(kFilesChanged);
  (void)ignored;
  return JsonReply::null();
}

}  // namespace

CommandResult get_files(App& app, std::string filter, std::string search, std::string batch) {
  log::debug(log::target::kLib, "cmd get_files: filter={}, search={}, batch={}", filter, search,
             batch);
  auto db = database(app);
  if (!db) return std::unexpected(db.error());
  auto rows = list_files(**db, filter, search, batch);
  if (!rows) return std::unexpected(rows.error());
  return JsonReply::raw(file_rows_json_text(*rows));
}

CommandResult get_batches(App& app) {
  log::debug(log::target::kLib, "cmd get_batches");
  auto db = database(app);
  if (!db) return std::unexpected(db.error());
  auto batches = list_batches(**db);
  if (!batches) return std::unexpected(batches.error());
  return JsonReply::of(batch_list_json(*batches));
}

CommandResult submit_detected(App& app) {
  log::debug(log::target::kLib, "cmd submit_detected");
  return change_rows(app, [](Db& db) { return queue_detected(db); });
}

CommandResult retry_upload(App& app, std::string sha256) {
  log::debug(log::target::kLib, "cmd retry_upload: {}", sha256);
  return change_rows(app, [&](Db& db) { return requeue_file(db, sha256); });
}

CommandResult remove_file(App& app, std::string sha256) {
  log::debug(log::target::kLib, "cmd remove_file: {}", sha256);
  return change_rows(app, [&](Db& db) { return delete_file(db, sha256); });
}

CommandResult clear_files(App& app) {
  log::debug(log::target::kLib, "cmd clear_files");
  return change_rows(app, [](Db& db) { return delete_all_files(db); }, /*reset_scan=*/true);
}

}  // namespace nimbrel
