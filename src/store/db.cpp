#include "store/db.h"

#include <exception>
#include <string_view>
#include <utility>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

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
    "CREATE INDEX IF NOT EXISTS files_job_id_idx ON files(job_id);"
    "CREATE INDEX IF NOT EXISTS files_created_idx ON files(created_at);";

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

}  // namespace

std::expected<std::unique_ptr<SQLite::Database>, std::string> open_db(
    const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "nimbrel.db";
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
