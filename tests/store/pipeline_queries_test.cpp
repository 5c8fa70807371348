/*
 * Exercises the pipeline's queries on the files table of a real database from StoreDbTest. Covered
 * are inserting a detected file, picking queued rows that are due, scheduling retries, moving rows
 * through statuses, and folding a hub job's values into every row that carries its job_id. Each
 * test arranges rows with add_row and raw UPDATEs, calls one query, then reads columns back
 * through column(). That helper splices an SQL expression into a SELECT, so a test can also check
 * typeof results or comparisons.
 */
#include "store/pipeline_queries.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_db_fixture.h"

namespace nimbrel {
namespace {

using PipelineQueriesTest = testing::StoreDbTest;

// Reduces rows to their hashes in the order returned, so ordering can be compared as a plain list
// of strings.
std::vector<std::string> hashes(const std::vector<FileRow>& rows) {
  std::vector<std::string> out;
  for (const FileRow& row : rows) out.push_back(row.sha256);
  return out;
}

// A new row starts with attempts 0 and no job or retry time. Comparing created_at with
// datetime(created_at) yields 1 only when the stored text is already in SQLite's canonical
// date-time form.
TEST_F(PipelineQueriesTest, InsertFileRecordsANewRowWithDefaults) {
  ASSERT_TRUE(insert_file(db(), "h1", "/in/a.gcd", "a.gcd", "queued"));
  EXPECT_EQ(column("h1", "path"), "/in/a.gcd");
  EXPECT_EQ(column("h1", "filename"), "a.gcd");
  EXPECT_EQ(column("h1", "status"), "queued");
  EXPECT_EQ(column("h1", "attempts"), "0");
  EXPECT_EQ(column("h1", "job_id"), std::nullopt);
  EXPECT_EQ(column("h1", "next_retry_at"), std::nullopt);
  EXPECT_EQ(column("h1", "created_at = datetime(created_at)"), "1");
  EXPECT_EQ(column("h1", "updated_at = datetime(updated_at)"), "1");
}

// quote() turns path and status into SQL literals before concatenation, and the snapshot covers
// every column the second insert could touch; equality afterwards, plus a count of 1, shows a
// known hash is kept as it was while the call still succeeds.
TEST_F(PipelineQueriesTest, InsertFileWithAKnownHashLeavesTheRowAsItWas) {
  add_row("h1", "failed");
  exec("UPDATE files SET attempts = 2, error = 'e', updated_at = '2020-01-01 00:00:00'");
  const auto before = scalar("SELECT quote(path) || quote(status) || attempts || error || "
                             "updated_at || created_at FROM files");
  ASSERT_TRUE(insert_file(db(), "h1", "/other/b.gcd", "b.gcd", "queued"));
  EXPECT_EQ(scalar("SELECT quote(path) || quote(status) || attempts || error || updated_at || "
                   "created_at FROM files"),
            before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "1");
}

// Each status doubles as the hash, so every row is distinct and sha_exists is shown to find a row
// whatever its status.
TEST_F(PipelineQueriesTest, ShaExistsForEveryStatus) {
  for (const char* status : {"detected", "queued", "failed", "duplicate", "done_no_lims"}) {
    add_row(status, status);
    auto exists = sha_exists(db(), status);
    ASSERT_TRUE(exists) << exists.error();
    EXPECT_TRUE(*exists) << status;
  }
  auto missing = sha_exists(db(), "nope");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
}

// due_files returns only queued rows, oldest created_at first, leaving out rows whose
// next_retry_at is still ahead. Here waiting is put off 300 seconds, past and now are already due,
// and the older uploading, detected and failed rows are skipped by status, giving first, later,
// past, now.
TEST_F(PipelineQueriesTest, DueFilesFollowsRetryTimesOldestFirst) {
  add_row("later", "queued", "2024-01-03 00:00:00");
  add_row("first", "queued", "2024-01-01 00:00:00");
  add_row("waiting", "queued", "2024-01-02 00:00:00");
  add_row("past", "queued", "2024-01-04 00:00:00");
  add_row("now", "queued", "2024-01-05 00:00:00");
  add_row("uploading", "uploading", "2023-12-01 00:00:00");
  add_row("detected", "detected", "2023-12-01 00:00:00");
  add_row("failed", "failed", "2023-12-01 00:00:00");
  exec("UPDATE files SET next_retry_at = datetime('now', '+300 seconds') WHERE sha256 = "
       "'waiting'");
  exec("UPDATE files SET next_retry_at = datetime('now', '-1 seconds') WHERE sha256 = 'past'");
  // A row whose retry time is the current second is expected among the due rows.
  exec("UPDATE files SET next_retry_at = datetime('now') WHERE sha256 = 'now'");

  auto due = due_files(db());
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(hashes(*due), (std::vector<std::string>{"first", "later", "past", "now"}));

  // Once its time has come, the put-off row is due in its created order.
  exec("UPDATE files SET next_retry_at = datetime('now', '-1 seconds') WHERE sha256 = "
       "'waiting'");
  due = due_files(db());
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(hashes(*due), (std::vector<std::string>{"first", "waiting", "later", "past", "now"}));
}

// schedule_retry puts the row back to queued, adds one to attempts, stores the error and code, and
// sets next_retry_at from SQLite's clock plus the delay. earliest and latest bracket the call so
// the check holds across a clock tick; the date-time text sorts chronologically, so string
// comparison works.
TEST_F(PipelineQueriesTest, ScheduleRetryPutsTheRowOffBySqliteClock) {
  add_row("h", "uploading");
  exec("UPDATE files SET attempts = 2");
  const auto earliest = scalar("SELECT datetime('now', '+300 seconds')");
  ASSERT_TRUE(schedule_retry(db(), "h", 300, "hub busy", "SERVER_BUSY"));
  const auto latest = scalar("SELECT datetime('now', '+300 seconds')");

  const auto stored = column("h", "next_retry_at");
  ASSERT_TRUE(stored);
  EXPECT_GE(*stored, *earliest);
  EXPECT_LE(*stored, *latest);
  EXPECT_EQ(column("h", "status"), "queued");
  EXPECT_EQ(column("h", "attempts"), "3");
  EXPECT_EQ(column("h", "error"), "hub busy");
  EXPECT_EQ(column("h", "error_code"), "SERVER_BUSY");
  auto due = due_files(db());
  ASSERT_TRUE(due) << due.error();
  // The row is queued but put off 300 seconds, so nothing is due yet.
  EXPECT_TRUE(due->empty());

  ASSERT_TRUE(schedule_retry(db(), "h", 40, "again", "OFFLINE"));
  EXPECT_EQ(column("h", "attempts"), "4");
  // A 40-second retry gives attempts 4 and a time between 39 and 40 seconds ahead; the lower bound
  // allows a second to pass between the call and the check.
  EXPECT_EQ(column("h", "next_retry_at <= datetime('now', '+40 seconds') AND next_retry_at >= "
                        "datetime('now', '+39 seconds')"),
            "1");

  // A delay of 0 is due at once.
  ASSERT_TRUE(schedule_retry(db(), "h", 0, "now", "OFFLINE"));
  due = due_files(db());
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(hashes(*due), std::vector<std::string>{"h"});
  // Five attempts: 2 set by hand, then three retries each adding one.
  EXPECT_EQ(due->front().attempts, 5);
}

TEST_F(PipelineQueriesTest, SetStatusWritesTheStatusAndTime) {
  add_row("h", "queued");
  exec("UPDATE files SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(set_status(db(), "h", "uploading"));
  EXPECT_EQ(column("h", "status"), "uploading");
  // set_status also refreshes updated_at past the 2000 value set above.
  EXPECT_EQ(column("h", "updated_at > '2000-01-01 00:00:00'"), "1");
  // An unknown hash matches no row and is still a success.
  EXPECT_TRUE(set_status(db(), "unknown", "uploading"));
}

// mark_uploaded records the job and resets the retry state: attempts back to 0, and error,
// error_code and next_retry_at cleared, with updated_at refreshed.
TEST_F(PipelineQueriesTest, MarkUploadedClearsTheRetryState) {
  add_row("h", "uploading");
  exec("UPDATE files SET attempts = 4, error = 'x', error_code = 'OFFLINE', "
       "next_retry_at = '2099-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(mark_uploaded(db(), "h", "job-1"));
  EXPECT_EQ(column("h", "status"), "uploaded");
  EXPECT_EQ(column("h", "job_id"), "job-1");
  EXPECT_EQ(column("h", "attempts"), "0");
  EXPECT_EQ(column("h", "error"), std::nullopt);
  EXPECT_EQ(column("h", "error_code"), std::nullopt);
  EXPECT_EQ(column("h", "next_retry_at"), std::nullopt);
  EXPECT_EQ(column("h", "updated_at > '2000-01-01 00:00:00'"), "1");
}

// Unlike mark_uploaded, mark_failed leaves attempts at 4 while clearing next_retry_at, so the
// failed row is not due again; an unknown hash is not an error.
TEST_F(PipelineQueriesTest, MarkFailedKeepsAttempts) {
  add_row("h", "uploading");
  exec("UPDATE files SET attempts = 4, next_retry_at = '2099-01-01 00:00:00'");
  ASSERT_TRUE(mark_failed(db(), "h", "rejected: bad file", "UPLOAD_REJECTED"));
  EXPECT_EQ(column("h", "status"), "failed");
  EXPECT_EQ(column("h", "attempts"), "4");
  EXPECT_EQ(column("h", "error"), "rejected: bad file");
  EXPECT_EQ(column("h", "error_code"), "UPLOAD_REJECTED");
  EXPECT_EQ(column("h", "next_retry_at"), std::nullopt);
  EXPECT_TRUE(mark_failed(db(), "unknown", "e", "C"));
}

// One arranged row: its status, the SQL literal for batch_name, whether it gets a job_id, and
// whether that job_id should be listed.
struct InFlightCase {
  const char* status;
  const char* batch_literal;  // SQL literal for batch_name
  bool has_job;
  bool listed;
};

// A job is listed when its row has a job_id and is either still in work (uploaded, calculating,
// calculated, submitting_lims, whatever the batch) or finished without batch details
// (submitted_lims or done_no_lims with NULL batch_name). An empty batch_name counts as present;
// failed, duplicate and job-less rows never appear.
TEST_F(PipelineQueriesTest, InFlightJobIdsFollowsUnfinishedAndUndetailedJobs) {
  const InFlightCase cases[] = {
      {"uploaded", "NULL", true, true},
      {"calculating", "NULL", true, true},
      {"calculated", "'B'", true, true},
      {"submitting_lims", "''", true, true},
      {"submitted_lims", "NULL", true, true},
      {"done_no_lims", "NULL", true, true},
      {"submitted_lims", "''", true, false},
      {"done_no_lims", "'B'", true, false},
      {"failed", "NULL", true, false},
      {"duplicate", "NULL", true, false},
      {"calculating", "NULL", false, false},
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const InFlightCase& c = cases[i];
    // The case index names both the hash and the job, so a listed id points back to its case.
    const std::string sha = fmt::format("h{}", i);
    add_row(sha, c.status);
    exec("UPDATE files SET batch_name = " + std::string(c.batch_literal) +
         (c.has_job ? fmt::format(", job_id = 'job{}'", i) : std::string()) +
         " WHERE sha256 = '" + sha + "'");
    if (c.listed) expected.push_back(fmt::format("job{}", i));
  }
  auto ids = in_flight_job_ids(db());
  ASSERT_TRUE(ids) << ids.error();
  // Both lists are sorted because the query's order is not under test.
  std::sort(ids->begin(), ids->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*ids, expected);
}

// Two rows of one job give the id twice, so the query does no deduplication.
TEST_F(PipelineQueriesTest, InFlightJobIdsListsAJobOncePerRow) {
  add_row("a", "calculating");
  add_row("b", "calculated");
  exec("UPDATE files SET job_id = 'J'");
  auto ids = in_flight_job_ids(db());
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"J", "J"}));
}

// mark_job_failed moves rows of the job to failed, with the new error and code, only while they
// are uploaded, calculating, calculated or submitting_lims; finished rows keep their status and
// old error, and a row of another job is left alone.
TEST_F(PipelineQueriesTest, MarkJobFailedSparesTerminalRows) {
  struct Case {
    const char* status;
    bool fails;
  };
  const Case cases[] = {
      {"uploaded", true},        {"calculating", true},    {"calculated", true},
      {"submitting_lims", true}, {"submitted_lims", false}, {"done_no_lims", false},
      {"failed", false},         {"duplicate", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string sha = fmt::format("h{}", i);
    add_row(sha, cases[i].status);
    exec("UPDATE files SET job_id = 'J', error = 'old', error_code = 'OLD' WHERE sha256 = '" +
         sha + "'");
  }
  add_row("other", "calculating");
  exec("UPDATE files SET job_id = 'K' WHERE sha256 = 'other'");

  ASSERT_TRUE(mark_job_failed(db(), "J", "job not found on hub", "INTERNAL"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.status);
    const std::string sha = fmt::format("h{}", i);
    EXPECT_EQ(column(sha, "status"), c.fails ? "failed" : c.status);
    EXPECT_EQ(column(sha, "error"), c.fails ? "job not found on hub" : "old");
    EXPECT_EQ(column(sha, "error_code"), c.fails ? "INTERNAL" : "OLD");
  }
  EXPECT_EQ(column("other", "status"), "calculating");
  // A job id with no rows is still a success.
  EXPECT_TRUE(mark_job_failed(db(), "unknown", "e", "INTERNAL"));
}

// An unknown job gives a successful empty result instead of a previous status, and neither status
// nor updated_at moves.
TEST_F(PipelineQueriesTest, UpdateFromJobForAnUnknownJobChangesNothing) {
  add_row("h", "calculating");
  exec("UPDATE files SET job_id = 'J'");
  const auto before = scalar("SELECT status || updated_at FROM files");
  auto previous = update_from_job(db(), "other", "failed", JobValues{});
  ASSERT_TRUE(previous) << previous.error();
  EXPECT_EQ(*previous, std::nullopt);
  EXPECT_EQ(scalar("SELECT status || updated_at FROM files"), before);
}

// Rows a and b share job J, c has job K. Every JobValues field is written to both J rows, integers
// stored as SQLite integers as the typeof checks show; the returned status is the prior status of
// one J row, and since the two differ the test accepts either.
TEST_F(PipelineQueriesTest, UpdateFromJobWritesEveryValueIntoEveryRowOfTheJob) {
  add_row("a", "calculating", "2024-01-01 00:00:00");
  add_row("b", "uploaded", "2024-01-02 00:00:00");
  add_row("c", "calculating", "2024-01-03 00:00:00");
  exec("UPDATE files SET job_id = 'J', updated_at = '2000-01-01 00:00:00' WHERE sha256 IN "
       "('a', 'b')");
  exec("UPDATE files SET job_id = 'K' WHERE sha256 = 'c'");

  // The aggregate's order is sample_name, sample_type, qc_passed, lims_order_id, batch_name,
  // batch_row, vial, the two injection times, error, error_code and results, as the checks below
  // read them back.
  const JobValues values{"S-1",  "control",   true,         12345,   "Run1.gcb",
                         7,      "V2",        "2024-05-01T10:00:00Z", "2024-05-01T10:20:00Z",
                         "oops", "LIMS_DOWN", R"([{"name":"T","value":1}])"};
  auto previous = update_from_job(db(), "J", "submitted_lims", values);
  ASSERT_TRUE(previous) << previous.error();
  ASSERT_TRUE(*previous);
  EXPECT_TRUE(**previous == "calculating" || **previous == "uploaded") << **previous;

  for (const char* sha : {"a", "b"}) {
    SCOPED_TRACE(sha);
    EXPECT_EQ(column(sha, "status"), "submitted_lims");
    EXPECT_EQ(column(sha, "sample_name"), "S-1");
    EXPECT_EQ(column(sha, "sample_type"), "control");
    EXPECT_EQ(column(sha, "typeof(qc_passed) || qc_passed"), "integer1");
    EXPECT_EQ(column(sha, "typeof(lims_order_id) || lims_order_id"), "integer12345");
    EXPECT_EQ(column(sha, "batch_name"), "Run1.gcb");
    EXPECT_EQ(column(sha, "typeof(batch_row) || batch_row"), "integer7");
    EXPECT_EQ(column(sha, "vial"), "V2");
    EXPECT_EQ(column(sha, "injection_started_at"), "2024-05-01T10:00:00Z");
    EXPECT_EQ(column(sha, "injection_ended_at"), "2024-05-01T10:20:00Z");
    EXPECT_EQ(column(sha, "error"), "oops");
    EXPECT_EQ(column(sha, "error_code"), "LIMS_DOWN");
    EXPECT_EQ(column(sha, "results"), R"([{"name":"T","value":1}])");
    EXPECT_EQ(column(sha, "updated_at > '2000-01-01 00:00:00'"), "1");
  }
  EXPECT_EQ(column("c", "status"), "calculating");
  EXPECT_EQ(column("c", "sample_name"), std::nullopt);

  // A false verdict is stored as 0, not as NULL.
  JobValues failed_qc;
  // A false verdict must reach the column as integer 0, distinct from the NULL an unset verdict
  // gives.
  failed_qc.qc_passed = false;
  previous = update_from_job(db(), "K", "calculated", failed_qc);
  ASSERT_TRUE(previous) << previous.error();
  EXPECT_EQ(*previous, "calculating");
  EXPECT_EQ(column("c", "typeof(qc_passed) || qc_passed"), "integer0");
}

// Empty JobValues sets every job-derived column to NULL, error and error_code included, while
// status changes and job_id and attempts stay as they were.
TEST_F(PipelineQueriesTest, UpdateFromJobWithNothingKnownClearsTheJobColumns) {
  add_row("a", "calculated");
  exec("UPDATE files SET job_id = 'J', sample_name = 'S', sample_type = 'control', "
       "qc_passed = 1, lims_order_id = 5, batch_name = 'B', batch_row = 2, vial = 'V', "
       "injection_started_at = 's', injection_ended_at = 'e', error = 'x', error_code = 'C', "
       "results = '[]', attempts = 3");
  auto previous = update_from_job(db(), "J", "calculating", JobValues{});
  ASSERT_TRUE(previous) << previous.error();
  EXPECT_EQ(*previous, "calculated");
  for (const char* name :
       {"sample_name", "sample_type", "qc_passed", "lims_order_id", "batch_name", "batch_row",
        "vial", "injection_started_at", "injection_ended_at", "error", "error_code", "results"}) {
    EXPECT_EQ(column("a", name), std::nullopt) << name;
  }
  EXPECT_EQ(column("a", "status"), "calculating");
  EXPECT_EQ(column("a", "job_id"), "J");
  EXPECT_EQ(column("a", "attempts"), "3");
}

// With the table gone, every query passes the engine's message through unchanged as its error.
TEST_F(PipelineQueriesTest, QueriesReturnTheEngineErrorText) {
  exec("DROP TABLE files");
  const std::string missing = "no such table: files";
  EXPECT_EQ(insert_file(db(), "h", "/p", "p", "queued").error(), missing);
  EXPECT_EQ(due_files(db()).error(), missing);
  EXPECT_EQ(set_status(db(), "h", "x").error(), missing);
  EXPECT_EQ(mark_failed(db(), "h", "e", "C").error(), missing);
  EXPECT_EQ(schedule_retry(db(), "h", 5, "e", "C").error(), missing);
  EXPECT_EQ(mark_uploaded(db(), "h", "J").error(), missing);
  EXPECT_EQ(in_flight_job_ids(db()).error(), missing);
  EXPECT_EQ(mark_job_failed(db(), "J", "e", "C").error(), missing);
  EXPECT_EQ(update_from_job(db(), "J", "x", JobValues{}).error(), missing);
}

// A status holding quotes and a statement fragment is stored verbatim and the table keeps its row,
// so the text reaches SQLite as a bound value and is never parsed as SQL.
TEST_F(PipelineQueriesTest, TextsReachTheStatementOnlyAsParameters) {
  add_row("h", "queued");
  ASSERT_TRUE(set_status(db(), "h", "it's'; DROP TABLE files; --"));
  EXPECT_EQ(column("h", "status"), "it's'; DROP TABLE files; --");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "1");
}

}  // namespace
}  // namespace nimbrel
