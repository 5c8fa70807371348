#include "store/db.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "core/paths.h"
#include "store/window_queries.h"

namespace nimbrel {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// One batch: sqlite3_exec runs the statements in order and stops at the
// first failure.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS files ("
    "sha256 TEXT PRIMARY KEY, "
    "path TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "job_id TEXT, "
    "sample_name TEXT, "
    "sample_type TEXT, "
    "qc_passed INTEGER, "
    "lims_order_id INTEGER, "
    "batch_name TEXT, "
    "batch_row INTEGER, "
    "vial TEXT, "
    "injection_started_at TEXT, "
    "injection_ended_at TEXT, "
    "error TEXT, "
    "error_code TEXT, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "next_retry_at TEXT, "
    "results TEXT, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS files_status_idx ON files(status);"
    "CREATE INDEX IF NOT EXISTS files_job_id_idx ON files(job_id);";

// Columns that earlier versions of the program did not have. On a current
// file every ALTER fails because the column exists; on an older one each
// missing column is added. Either way the outcome is ignored.
constexpr std::string_view kLaterColumns[] = {
    "results TEXT",
    "attempts INTEGER NOT NULL DEFAULT 0",
    "next_retry_at TEXT",
    "error_code TEXT",
    "batch_name TEXT",
    "batch_row INTEGER",
    "vial TEXT",
    "injection_started_at TEXT",
    "injection_ended_at TEXT",
};

// What the Status tab's list and batch menu need on a database that has run
// for years (100,000 rows and more, each with kilobytes of results):
//  - the batch menu walks batch names in order, skipping from one name to
//    the next; the index holds the name alone, because its entries are then
//    small enough for SQLite's page cache (a batch's rows are few and are
//    put in order quickly);
//  - the newest-first list and its search read only five narrow columns of
//    each row: walking files_list_idx in created_at order finds the rows to
//    show without reading the wide rows around them, and stops as soon as it
//    has 200. It starts with created_at, so it also does the work of the
//    files_created_idx of earlier versions, which is dropped: with both
//    present the planner walks the narrower one and reads every wide row.
//  - the status filters of the list walk their own rows newest first. Their
//    conditions are written exactly as the list query writes them, which is
//    how the planner knows it may use them.
std::vector<std::string> list_indexes() {
  return {
      "CREATE INDEX IF NOT EXISTS files_batch_idx ON files(batch_name)",
      "CREATE INDEX IF NOT EXISTS files_list_idx ON files(created_at, status, batch_name, "
      "filename, sample_name)",
      fmt::format("CREATE INDEX IF NOT EXISTS files_in_progress_idx ON files(created_at) WHERE "
                  "status IN ({})",
                  IN_PROGRESS_STATUSES),
      "CREATE INDEX IF NOT EXISTS files_failed_idx ON files(created_at) WHERE status = 'failed'",
  };
}

// Whether a row of sqlite_stat1 describes the table; false when there is
// none (never analysed, or the statistics table does not exist).
std::optional<long long> analysed_row_count(SQLite::Database& connection) {
  try {
    if (!connection.tableExists("sqlite_stat1")) return std::nullopt;
    SQLite::Statement stat(connection,
                           "SELECT stat FROM sqlite_stat1 WHERE tbl = 'files' AND idx = "
                           "'files_list_idx'");
    if (!stat.executeStep() || stat.getColumn(0).isNull()) return std::nullopt;
    return std::stoll(stat.getColumn(0).getString());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The planner chooses among the list indexes by how many rows each status
// and batch has; without statistics it guesses that every status is rare
// and sorts most of the table for a "done" filter. The statistics are
// gathered when there are none and again whenever the table has more than
// doubled since, so they follow a database that grows over the years at
// the cost of a scan of its indexes on those few starts.
void refresh_planner_statistics(SQLite::Database& connection) {
  try {
    const long long rows = connection.execAndGet("SELECT COUNT(*) FROM files").getInt64();
    const auto analysed = analysed_row_count(connection);
    if (!analysed ? rows > 0 : rows > 2 * *analysed) connection.exec("ANALYZE files");
  } catch (const SQLite::Exception&) {
    // Statistics only help the planner; the database works without them.
  }
}

}  // namespace

std::expected<std::unique_ptr<SQLite::Database>, std::string> open_db(
    const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kDbFileName;
  std::unique_ptr<SQLite::Database> connection;
  try {
    // No engine-internal mutex: the Db mutex serialises every use of the
    // connection.
    connection = std::make_unique<SQLite::Database>(
        file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI |
                  SQLite::OPEN_NOMUTEX,
        kBusyTimeoutMs);
    sqlite3_extended_result_codes(connection->getHandle(), 1);
    connection->exec(kSchema);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  for (std::string_view column : kLaterColumns) {
    connection->tryExec(fmt::format("ALTER TABLE files ADD COLUMN {}", column));
  }
  // After the migrations, which add batch_name to older files. Each index
  // only speeds up the window's list; a file that cannot take one (a full
  // disk) still opens and answers every query, only slower.
  bool list_index_ready = true;
  for (const std::string& index : list_indexes()) {
    list_index_ready = connection->tryExec(index) == SQLITE_OK && list_index_ready;
  }
  if (list_index_ready) connection->tryExec("DROP INDEX IF EXISTS files_created_idx");
  refresh_planner_statistics(*connection);
  return connection;
}

Db::Db(std::unique_ptr<SQLite::Database> connection) : connection_(std::move(connection)) {}

DbGuard::DbGuard(Db& db, std::unique_lock<std::mutex> lock)
    : db_(&db), lock_(std::move(lock)), uncaught_at_lock_(std::uncaught_exceptions()) {}

DbGuard::DbGuard(DbGuard&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), uncaught_at_lock_(other.uncaught_at_lock_) {}

DbGuard::~DbGuard() {
  // Released by unwinding: whoever held the lock failed half-way through
  // its statements, so nobody may trust the connection's state any more.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_lock_) {
    db_->poisoned_ = true;
  }
}

std::expected<DbGuard, std::string> lock_db(Db& db) {
  std::unique_lock lock(db.mutex_);
  if (db.poisoned_) {
    return std::unexpected(std::string(kPoisonedLock));
  }
  return DbGuard(db, std::move(lock));
}

std::expected<int, std::string> recover_uploading(SQLite::Database& connection) {
  try {
    return connection.exec(
        "UPDATE files SET status = 'queued', next_retry_at = NULL WHERE status = 'uploading'");
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace nimbrel
