#pragma once
// The database file "nimbrel.db": opening it, its schema and migrations, and
// the shared handle Db through which every thread reaches the one
// connection. Db is shared by all threads; the mutex serialises every use.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

namespace nimbrel {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The indexes of the window's list queries, which files of earlier versions
// gain when they are opened (they lose files_created_idx, which the list
// index replaces).
inline constexpr std::string_view kListIndexNames[] = {
    "files_batch_idx", "files_list_idx", "files_in_progress_idx", "files_failed_idx"};

// Opens or creates dir/nimbrel.db (read-write, create, URI names, no
// engine-internal mutex, extended result codes, 5,000 ms busy timeout), runs
// the schema batch and the nine column migrations (their errors ignored).
// Errors are the engine's own text.
std::expected<std::unique_ptr<SQLite::Database>, std::string> open_db(
    const std::filesystem::path& dir);

class DbGuard;

// The one connection behind a mutex; shared by every thread. A guard
// released while an exception unwinds through it poisons the lock for the
// rest of the process, so catch database exceptions inside the guard's scope
// (or use with_db): one caught only outside it counts as a failure inside.
class Db {
 public:
  explicit Db(std::unique_ptr<SQLite::Database> connection);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

 private:
  friend class DbGuard;
  friend std::expected<DbGuard, std::string> lock_db(Db& db);
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::unique_ptr<SQLite::Database> connection_;
};

// Holds the lock of Db; unlocks when destroyed.
class DbGuard {
 public:
  DbGuard(DbGuard&& other) noexcept;
  DbGuard& operator=(DbGuard&&) = delete;
  DbGuard(const DbGuard&) = delete;
  DbGuard& operator=(const DbGuard&) = delete;
  ~DbGuard();

  SQLite::Database& connection() const { return *db_->connection_; }
  SQLite::Database* operator->() const { return db_->connection_.get(); }

 private:
  friend std::expected<DbGuard, std::string> lock_db(Db& db);
  DbGuard(Db& db, std::unique_lock<std::mutex> lock);
  Db* db_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_lock_;
};

// Locks Db, waiting as long as another thread holds it; fails with
// kPoisonedLock once a holder failed inside.
std::expected<DbGuard, std::string> lock_db(Db& db);

// Runs body(connection) under one holding of the lock and returns its
// std::expected result; a database exception thrown by body becomes the
// engine's error text. The guard lives outside the try block on purpose: an
// exception caught here is an ordinary database error, not a failure inside
// the lock, so it must not poison it (anything else still unwinds through
// the guard and does).
template <typename Body>
auto with_db(Db& db, Body&& body) -> decltype(body(std::declval<SQLite::Database&>())) {
  auto guard = lock_db(db);
  if (!guard) return std::unexpected(guard.error());
  try {
    return body(guard->connection());
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Puts every row left in "uploading" back to "queued"; returns the number of
// rows changed.
std::expected<int, std::string> recover_uploading(SQLite::Database& connection);

}  // namespace nimbrel
