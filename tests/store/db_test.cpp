/*
 * Tests the store's database layer. open_db creates or upgrades the files table in a data
 * directory and sets up the connection. list_files queries walk particular indexes, planner
 * statistics are refreshed at open time, and the Db lock serialises access and becomes poisoned
 * after an exception. OpenDbTest works on the raw connection open_db returns inside a sandbox
 * directory. DbLockTest uses the StoreDbTest fixture, whose db(), add_row, exec and column helpers
 * wrap a Db. Several tests open the same file more than once, because schema upgrades and
 * statistics are applied only when the database is opened.
 */
#include "store/db.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/pipeline_queries.h"
#include "store/window_queries.h"
#include "store_db_fixture.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

// Column order after an upgrade: the old table's columns keep their places and later ones follow
// in the order they are added. This differs from the fresh table's order checked in
// CreatesTableAndIndexesOnFirstStart.
const std::vector<std::string> kAllColumns = {
    "sha256",       "path",          "filename",    "status",
    "job_id",       "sample_name",   "sample_type", "qc_passed",
    "lims_order_id", "error",        "created_at",  "updated_at",
    "results",      "attempts",      "next_retry_at", "error_code",
    "batch_name",   "batch_row",     "vial",        "injection_started_at",
    "injection_ended_at"};

// Runs sql and collects the first column of every row as text; an SQL error surfaces as a
// SQLite::Exception thrown by SQLiteCpp.
std::vector<std::string> texts(SQLite::Database& connection, const std::string& sql) {
  std::vector<std::string> out;
  SQLite::Statement statement(connection, sql);
  while (statement.executeStep()) out.push_back(statement.getColumn(0).getString());
  return out;
}

using OpenDbTest = testing::SandboxedTest;

// Sorted by name to match kIndexQuery's ORDER BY. files_created_idx from the older schema is not
// among them.
const std::vector<std::string> kIndexesNow = {"files_batch_idx",  "files_failed_idx",
                                              "files_in_progress_idx", "files_job_id_idx",
                                              "files_list_idx",   "files_status_idx"};
// The primary key's automatic index is named sqlite_autoindex_files_…, so it does not match this
// pattern and is not counted.
const char* const kIndexQuery =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'files_%' ORDER BY name";

TEST_F(OpenDbTest, CreatesTableAndIndexesOnFirstStart) {
  // open_db takes a directory and creates nimbrel.db inside it.
  auto connection = open_db(root());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_TRUE(std::filesystem::exists(root() / "nimbrel.db"));

  // Ordering by cid gives the columns in the order the table declares them.
  auto columns = texts(**connection, "SELECT name FROM pragma_table_info('files') ORDER BY cid");
  const std::vector<std::string> in_table_order = {
      "sha256",      "path",       "filename",      "status",     "job_id",
      "sample_name", "sample_type", "qc_passed",    "lims_order_id", "batch_name",
      "batch_row",   "vial",       "injection_started_at", "injection_ended_at", "error",
      "error_code",  "attempts",   "next_retry_at", "results",    "created_at",
      "updated_at"};
  EXPECT_EQ(columns, in_table_order);
  EXPECT_EQ(texts(**connection, kIndexQuery), kIndexesNow);
}

TEST_F(OpenDbTest, ConnectionSettings) {
  auto connection = open_db(root());
  ASSERT_TRUE(connection) << connection.error();
  SQLite::Database& db = **connection;
  // The Db mutex serialises every use, so the engine keeps no mutex of its own.
  EXPECT_EQ(sqlite3_db_mutex(db.getHandle()), nullptr);
  SQLite::Statement timeout(db, "PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.executeStep());
  // The value is in milliseconds: a connection waits up to five seconds for another's lock before
  // failing with a busy error.
  EXPECT_EQ(timeout.getColumn(0).getInt(), 5000);
  // Extended result codes: a NOT NULL violation reports its own code.
  EXPECT_EQ(db.tryExec("INSERT INTO files (sha256, path, filename) VALUES ('h', 'p', 'f')"),
            SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(std::string(db.getErrorMsg()), "NOT NULL constraint failed: files.status");
  // The engine's defaults stand: rollback journal.
  SQLite::Statement journal(db, "PRAGMA journal_mode");
  ASSERT_TRUE(journal.executeStep());
  EXPECT_EQ(journal.getColumn(0).getString(), "delete");
}

TEST_F(OpenDbTest, EarlierVersionGainsLaterColumnsAndKeepsItsRows) {
  {
    // The scope closes the old connection before open_db opens the same file.
    SQLite::Database old(root() / "nimbrel.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE files (sha256 TEXT PRIMARY KEY, path TEXT NOT NULL, filename TEXT NOT NULL, "
        "status TEXT NOT NULL, job_id TEXT, sample_name TEXT, sample_type TEXT, qc_passed INTEGER, "
        "lims_order_id INTEGER, error TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')), "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "CREATE INDEX files_status_idx ON files(status);"
        "CREATE INDEX files_created_idx ON files(created_at);"
        "INSERT INTO files (sha256, path, filename, status, job_id, sample_name, qc_passed, "
        "updated_at) VALUES ('old1', '/d/a.gcd', 'a.gcd', 'calculated', 'J1', 'S1', 1, "
        "'2023-05-06 07:08:09');");
  }
  auto connection = open_db(root());
  ASSERT_TRUE(connection) << connection.error();
  auto columns = texts(**connection, "SELECT name FROM pragma_table_info('files') ORDER BY cid");
  EXPECT_EQ(columns, kAllColumns);
  // The list's indexes, in place of the created_at index they replace.
  EXPECT_EQ(texts(**connection, kIndexQuery), kIndexesNow);

  // Db takes over the connection, so list_files can run under its lock.
  Db db(std::move(*connection));
  auto rows = list_files(db, "all", "", "");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const FileRow& row = rows->front();
  EXPECT_EQ(row.sha256, "old1");
  EXPECT_EQ(row.status, "calculated");
  EXPECT_EQ(row.job_id, "J1");
  EXPECT_EQ(row.sample_name, "S1");
  EXPECT_EQ(row.qc_passed, true);
  EXPECT_EQ(row.updated_at, "2023-05-06 07:08:09");
  // A row that predates the column reads attempts as 0, so the added column must carry that
  // default, while the other added columns read as absent.
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.results, std::nullopt);
  EXPECT_EQ(row.error_code, std::nullopt);
  EXPECT_EQ(row.batch_name, std::nullopt);
  EXPECT_EQ(row.batch_row, std::nullopt);
  EXPECT_EQ(row.vial, std::nullopt);
  EXPECT_EQ(row.injection_started_at, std::nullopt);
  EXPECT_EQ(row.injection_ended_at, std::nullopt);
}

// The schema without the planner's statistics, which an open may gather.
constexpr const char* kSchemaQuery =
    "SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' ORDER BY name";

// Reopening must leave both the schema and the rows as they were, so every upgrade step is skipped
// once it has been applied.
TEST_F(OpenDbTest, SecondOpenChangesNothing) {
  std::vector<std::string> schema_before;
  {
    auto first = open_db(root());
    ASSERT_TRUE(first) << first.error();
    (*first)->exec(
        "INSERT INTO files (sha256, path, filename, status, attempts) VALUES ('h', '/p', 'p', "
        "'failed', 4)");
    schema_before = texts(**first, kSchemaQuery);
  }
  auto second = open_db(root());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(texts(**second, kSchemaQuery), schema_before);
  EXPECT_EQ(texts(**second, "SELECT status || ':' || attempts FROM files"),
            std::vector<std::string>{"failed:4"});
}

// Fills the table with n rows shaped like a lab's years of results: most
// done, some failed, a few duplicates, the newest still on their way, in
// batches of 40.
void fill_like_a_lab(SQLite::Database& db, int n) {
  // With n = 4000, i runs from 0 to 3999. Rows 3996 to 3999 are queued; multiples of 97, including
  // 0, are failed; other multiples of 53 are duplicates; the rest are submitted_lims. Rows 0 to 39
  // form Run0, so Run7 holds rows 280 to 319. Each sha256 is i zero-padded to 64 characters,
  // results is a 2000-character text that makes rows wide, and created_at rises by one minute per
  // row.
  db.exec(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < {} - 1) "
      "INSERT INTO files (sha256, path, filename, status, sample_name, batch_name, results, "
      "created_at) SELECT printf('%064d', i), '/d/' || i || '.gcd', i || '.gcd', "
      "CASE WHEN i > {} - 5 THEN 'queued' WHEN i % 97 = 0 THEN 'failed' WHEN i % 53 = 0 THEN "
      "'duplicate' ELSE 'submitted_lims' END, 'S' || i, 'Run' || (i / 40), "
      "printf('%.*c', 2000, 'x'), datetime('2022-01-01', '+' || i || ' minutes') FROM k",
      n, n));
}

TEST_F(OpenDbTest, TheListQueriesWalkAnIndexInOrderInsteadOfSortingTheTable) {
  {
    auto first = open_db(root());
    ASSERT_TRUE(first) << first.error();
    fill_like_a_lab(**first, 4000);
  }
  // The next start gathers the statistics the planner chooses by.
  auto connection = open_db(root());
  ASSERT_TRUE(connection) << connection.error();
  struct Case {
    const char* filter;
    const char* batch;
    const char* index;
  };
  const Case cases[] = {
      {"all", "", "files_list_idx"},
      {"done", "", "files_list_idx"},
      {"in_progress", "", "files_in_progress_idx"},
      {"failed", "all", "files_failed_idx"},
      {"all", "Run7", "files_batch_idx"},
  };
  for (const Case& c : cases) {
    std::string plan;
    // Column 3 of an EXPLAIN QUERY PLAN row is its detail text; the rows are joined with " | " so
    // one search finds an index name in any of them.
    SQLite::Statement explain(**connection,
                              "EXPLAIN QUERY PLAN " + list_files_statement(c.filter, c.batch));
    while (explain.executeStep()) plan += explain.getColumn(3).getString() + " | ";
    // Each listing must name its expected index somewhere in the plan.
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.filter << "/" << c.batch << ": " << plan;
    if (std::string_view(c.batch) != "Run7") {
      // A batch's few rows may be put in order; every other list stops after
      // its 200 rows without sorting the table.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.filter << ": " << plan;
    }
  }
}

TEST_F(OpenDbTest, StatisticsAreGatheredAgainWhenTheTableHasMoreThanDoubled) {
  auto analysed_rows = [&](SQLite::Database& db) {
    auto stat = texts(db, "SELECT stat FROM sqlite_stat1 WHERE idx = 'files_list_idx'");
    // The first number in an index's sqlite_stat1 entry is the row count at the time of analysis,
    // so this returns that count, or "none" when the index has no entry.
    return stat.empty() ? std::string("none") : stat[0].substr(0, stat[0].find(' '));
  };
  {
    auto db = open_db(root());
    ASSERT_TRUE(db) << db.error();
    EXPECT_FALSE((*db)->tableExists("sqlite_stat1")) << "an empty table has nothing to measure";
    fill_like_a_lab(**db, 100);
  }
  {
    auto db = open_db(root());
    ASSERT_TRUE(db) << db.error();
    // 90 copied rows give 190, which is not more than twice 100, so the next open keeps the old
    // statistics. The 'more' prefix keeps the copied keys unique.
    EXPECT_EQ(analysed_rows(**db), "100");
    (*db)->exec("INSERT INTO files (sha256, path, filename, status) SELECT 'more' || sha256, "
                "path, filename, status FROM files LIMIT 90");
  }
  {
    auto db = open_db(root());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(analysed_rows(**db), "100") << "190 rows: not yet doubled";
    (*db)->exec("INSERT INTO files (sha256, path, filename, status) SELECT 'again' || sha256, "
                "path, filename, status FROM files LIMIT 20");
  }
  auto db = open_db(root());
  ASSERT_TRUE(db) << db.error();
  // 20 more rows give 210, more than twice the analysed 100, so this open gathers the statistics
  // again.
  EXPECT_EQ(analysed_rows(**db), "210");
}

TEST_F(OpenDbTest, FileThatIsNotADatabaseFailsWithTheEngineText) {
  // 4096 bytes without the engine's file header make the open fail with the engine's own message.
  write_file("nimbrel.db", std::string(4096, 'x'));
  auto connection = open_db(root());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "file is not a database");
}

TEST_F(OpenDbTest, MissingDirectoryFailsWithTheEngineText) {
  // open_db does not create a missing directory; the engine's open error is passed through.
  auto connection = open_db(root() / "absent");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "unable to open database file");
}

using DbLockTest = testing::StoreDbTest;

TEST_F(DbLockTest, RecoverUploadingRequeuesOnlyUploadingRowsAndKeepsTheirHistory) {
  add_row("up1", "uploading");
  add_row("up2", "uploading");
  add_row("q", "queued");
  add_row("f", "failed");
  exec("UPDATE files SET attempts = 3, error = 'boom', error_code = 'OFFLINE', "
       "next_retry_at = '2030-01-01 00:00:00', updated_at = '2020-02-02 02:02:02'");

  {
    // The guard ends with this block, before the checks below read the rows.
    auto guard = lock_db(db());
    ASSERT_TRUE(guard) << guard.error();
    // Only the two uploading rows change: they become queued and their retry time is cleared,
    // while attempts, error, error_code and updated_at keep their earlier values.
    auto changed = recover_uploading(guard->connection());
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 2);
  }
  for (const char* sha : {"up1", "up2"}) {
    SCOPED_TRACE(sha);
    EXPECT_EQ(column(sha, "status"), "queued");
    EXPECT_EQ(column(sha, "next_retry_at"), std::nullopt);
    EXPECT_EQ(column(sha, "attempts"), "3");
    EXPECT_EQ(column(sha, "error"), "boom");
    EXPECT_EQ(column(sha, "error_code"), "OFFLINE");
    EXPECT_EQ(column(sha, "updated_at"), "2020-02-02 02:02:02");
  }
  EXPECT_EQ(column("q", "next_retry_at"), "2030-01-01 00:00:00");
  EXPECT_EQ(column("f", "status"), "failed");
  // Now due at once.
  auto due = due_files(db());
  ASSERT_TRUE(due) << due.error();
  // Only the two recovered rows are due: q keeps its retry time and f is still failed.
  EXPECT_EQ(due->size(), 2u);
}

// An exception that leaves the scope while a guard is alive poisons the Db; later locks and every
// query wrapper report the kPoisonedLock text.
TEST_F(DbLockTest, ExceptionUnderTheGuardPoisonsEveryLaterLock) {
  try {
    auto guard = lock_db(db());
    ASSERT_TRUE(guard) << guard.error();
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_db(db());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Every query now fails with the same text, and keeps failing.
  for (int i = 0; i < 2; ++i) {
    auto exists = sha_exists(db(), "x");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), kPoisonedLock);
    auto listed = list_files(db(), "all", "", "");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kPoisonedLock);
  }
}

TEST_F(DbLockTest, ForeignExceptionInsideWithDbPoisons) {
  // with_db poisons the lock and lets the foreign exception propagate to the caller.
  EXPECT_THROW((void)with_db(db(),
                             [](SQLite::Database&) -> std::expected<void, std::string> {
                               throw std::logic_error("bug");
                             }),
               std::logic_error);
  auto again = lock_db(db());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kPoisonedLock);
}

// An SQL failure comes back as an error value rather than an exception, so the lock stays usable.
TEST_F(DbLockTest, DatabaseErrorIsReturnedAndLeavesTheLockSound) {
  exec("DROP TABLE files");
  auto exists = sha_exists(db(), "x");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), "no such table: files");
  auto guard = lock_db(db());
  EXPECT_TRUE(guard) << guard.error();
}

// An exception thrown and caught entirely within the guard's lifetime does not poison: only the
// way the guard itself is released counts.
TEST_F(DbLockTest, GuardReleasedNormallyAfterCaughtExceptionDoesNotPoison) {
  {
    auto guard = lock_db(db());
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled before the guard goes");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(lock_db(db()));
}

TEST_F(DbLockTest, LockTakenDuringUnwindingIsNotPoisonedByThatException) {
  // A lock taken inside a destructor that runs during unwinding is released
  // normally at the end of that destructor: the exception in flight is not
  // its holder's failure.
  struct LocksOnDestruction {
    Db* db;
    bool locked = false;
    ~LocksOnDestruction() {
      auto guard = lock_db(*db);
      locked = guard.has_value();
    }
  };
  try {
    // The probe is destroyed while the runtime_error unwinds out of the try block, so its lock is
    // both taken and released during that unwinding.
    LocksOnDestruction probe{&db()};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock_db(db()));
}

}  // namespace
}  // namespace nimbrel
