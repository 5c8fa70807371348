/*
 * Checks the file-window queries against a database fixture: list_files with its status filter,
 * search text and batch selector, list_batches and its JSON form, and the queue, requeue and
 * delete commands. Rows come from the fixture's add_row, usually with the sha256 doubling as a
 * readable label, are reshaped with raw UPDATE statements through exec, and are read back through
 * column and scalar. Listing results are compared as sorted hash lists, so only membership counts
 * except where order is what the test checks. The last test drops the table to show each query
 * passes the engine's error text through unchanged.
 */
#include "store/window_queries.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_db_fixture.h"

namespace nimbrel {
namespace {

using WindowQueriesTest = testing::StoreDbTest;

// Eleven status names; the filter test adds one row per status with the status name as its hash.
const char* const kStatuses[] = {"detected",        "queued",         "uploading",
                                 "uploaded",        "calculating",    "calculated",
                                 "submitting_lims", "submitted_lims", "done_no_lims",
                                 "failed",          "duplicate"};

std::vector<std::string> hashes(const std::vector<FileRow>& rows) {
  std::vector<std::string> out;
  for (const FileRow& row : rows) out.push_back(row.sha256);
  return out;
}

// Sorting both sides makes a comparison independent of row order.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST_F(WindowQueriesTest, FilterSelectsStatusGroupsByExactName) {
  // Hash equals status, so the hashes returned name the statuses selected.
  for (const char* status : kStatuses) add_row(status, status);
  struct Case {
    const char* filter;
    std::vector<std::string> statuses;
  };
  const std::vector<std::string> every(std::begin(kStatuses), std::end(kStatuses));
  // Only the exact lowercase names pick a group; any other text, empty or differently cased
  // included, selects every status. "in_progress" takes the seven statuses up to submitting_lims,
  // "done" the two finished ones, and "duplicate" shows only under the fallback.
  const Case cases[] = {
      {"all", every},
      {"", every},
      {"anything", every},
      {"In_Progress", every},
      {"DONE", every},
      {"in_progress",
       {"detected", "queued", "uploading", "uploaded", "calculating", "calculated",
        "submitting_lims"}},
      {"done", {"submitted_lims", "done_no_lims"}},
      {"failed", {"failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto rows = list_files(db(), c.filter, "", "");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(sorted(hashes(*rows)), sorted(c.statuses));
  }
}

TEST_F(WindowQueriesTest, BatchSelectsAllNoneOrOneNamedBatch) {
  add_row("null", "queued");
  add_row("empty", "queued");
  add_row("b7", "queued");
  add_row("b7failed", "failed");
  add_row("b8", "queued");
  add_row("literal_none", "queued");
  add_row("literal_all", "queued");
  // Row "null" keeps add_row's batch_name while "empty" gets '', and the "none" case expects both.
  exec("UPDATE files SET batch_name = '' WHERE sha256 = 'empty'");
  exec("UPDATE files SET batch_name = 'B-7' WHERE sha256 IN ('b7', 'b7failed')");
  exec("UPDATE files SET batch_name = 'b-7x' WHERE sha256 = 'b8'");
  exec("UPDATE files SET batch_name = 'none' WHERE sha256 = 'literal_none'");
  exec("UPDATE files SET batch_name = 'all' WHERE sha256 = 'literal_all'");
  struct Case {
    const char* filter;
    const char* batch;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> every = {"null",        "empty",       "b7", "b7failed", "b8",
                                          "literal_none", "literal_all"};
  // "" and "all" mean every batch and "none" means rows without one, so rows whose batch is
  // literally 'none' or 'all' are never picked by name; a named batch must match exactly and with
  // case, with no prefix match, as "b-7" and "B-" show.
  const Case cases[] = {
      {"all", "", every},
      {"all", "all", every},
      {"all", "none", {"null", "empty"}},
      {"all", "B-7", {"b7", "b7failed"}},
      {"failed", "B-7", {"b7failed"}},
      {"all", "b-7", {}},
      {"all", "B-", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.batch);
    auto rows = list_files(db(), c.filter, "", c.batch);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(sorted(hashes(*rows)), sorted(c.expected));
  }
}

TEST_F(WindowQueriesTest, SearchUsesLikeOnFilenameAndSampleName) {
  add_row("abc", "queued");
  exec("UPDATE files SET filename = 'xABCy.gcd' WHERE sha256 = 'abc'");
  add_row("umlaut", "queued");
  exec("UPDATE files SET filename = 'Ärger.gcd' WHERE sha256 = 'umlaut'");
  add_row("named", "queued");
  exec("UPDATE files SET filename = 'f.gcd', sample_name = 'Blank 100%' WHERE sha256 = 'named'");
  add_row("short", "queued");
  exec("UPDATE files SET filename = '' WHERE sha256 = 'short'");
  add_row("nothing", "queued");
  exec("UPDATE files SET filename = '', sample_name = '' WHERE sha256 = 'nothing'");
  add_row("null_name", "queued");
  // A NULL sample_name does not stop the filename from matching, as the "q.gcd" case checks.
  exec("UPDATE files SET filename = 'q.gcd', sample_name = NULL WHERE sha256 = 'null_name'");
  // With its filename emptied, "short" still matches "_" through this one-letter sample name.
  exec("UPDATE files SET sample_name = 's' WHERE sha256 = 'short'");

  struct Case {
    const char* search;
    std::vector<std::string> expected;
  };
  // Matching folds ASCII case only: "ABC" finds xABCy but "ärger" misses Ärger. "_" and "%" act as
  // LIKE wildcards, so "_" needs one character in either column and leaves out "nothing", whose
  // columns are both empty, while "%" takes it too; "k_1" matches "Blank 100%" with "_" standing
  // for the space.
  const Case cases[] = {
      {"", {"abc", "umlaut", "named", "short", "nothing", "null_name"}},
      {"abc", {"abc"}},
      {"ABC", {"abc"}},
      {"ärger", {}},
      {"Ärger", {"umlaut"}},
      {"blank", {"named"}},
      {"_", {"abc", "umlaut", "named", "short", "null_name"}},
      {"%", {"abc", "umlaut", "named", "short", "nothing", "null_name"}},
      {"k_1", {"named"}},
      {"0%", {"named"}},
      {"q.gcd", {"null_name"}},
      {"'; DROP TABLE files; --", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto rows = list_files(db(), "all", c.search, "");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(sorted(hashes(*rows)), sorted(c.expected));
  }
  // The injection-shaped search matched nothing and all six rows remain, so the search text is
  // bound as a value.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "6");
}

TEST_F(WindowQueriesTest, SearchAndNamedBatchTogetherBindThreeParameters) {
  add_row("a1", "queued");
  add_row("a2", "queued");
  add_row("b1", "queued");
  exec("UPDATE files SET batch_name = 'B-7' WHERE sha256 IN ('a1', 'b1')");
  // Only a1 passes the status, the search and the batch together.
  auto rows = list_files(db(), "in_progress", "a", "B-7");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(hashes(*rows), std::vector<std::string>{"a1"});
}

TEST_F(WindowQueriesTest, ListReturnsTheNewest200NewestFirst) {
  std::string values;
  // Builds one multi-row INSERT: row i gets the zero-padded hash h000 to h249 and a created_at i
  // minutes after a fixed start, so h249 is the newest.
  for (int i = 0; i < 250; ++i) {
    values += fmt::format("{}('h{:03}', '/p/{}', 'f{}.gcd', 'queued', "
                          "datetime('2024-01-01', '+{} minutes'))",
                          i == 0 ? "" : ", ", i, i, i, i);
  }
  exec("INSERT INTO files (sha256, path, filename, status, created_at) VALUES " + values);
  auto rows = list_files(db(), "all", "", "");
  ASSERT_TRUE(rows) << rows.error();
  // Of 250 rows the limit keeps 200, newest first: index 0 is h249 and index 199 is h050 (249 -
  // 199).
  ASSERT_EQ(rows->size(), FILE_LIST_LIMIT);
  EXPECT_EQ(rows->front().sha256, "h249");
  EXPECT_EQ(rows->back().sha256, "h050");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].sha256, fmt::format("h{:03}", 249 - i));
  }
}

TEST_F(WindowQueriesTest, ListBatchesGivesDistinctNamesDescendingByBytes) {
  // An empty table gives no names and no batchless flag.
  auto empty = list_batches(db());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->batches.empty());
  EXPECT_FALSE(empty->has_batchless);

  add_row("1", "queued");
  add_row("2", "queued");
  add_row("3", "queued");
  add_row("4", "queued");
  add_row("5", "queued");
  exec("UPDATE files SET batch_name = 'Run1' WHERE sha256 IN ('1', '2')");
  exec("UPDATE files SET batch_name = 'run0' WHERE sha256 = '3'");
  exec("UPDATE files SET batch_name = 'Run2' WHERE sha256 = '4'");
  exec("UPDATE files SET batch_name = 'Ärger' WHERE sha256 = '5'");
  auto all_batched = list_batches(db());
  ASSERT_TRUE(all_batched) << all_batched.error();
  // Names sort by their bytes, descending: the UTF-8 lead byte of "Ä" is above every ASCII letter,
  // lowercase "r" is above "R", and "Run2" is above "Run1"; Run1 is on two rows but listed once.
  EXPECT_EQ(all_batched->batches, (std::vector<std::string>{"Ärger", "run0", "Run2", "Run1"}));
  EXPECT_FALSE(all_batched->has_batchless);

  // Both an empty name and NULL count as batchless and drop out of the names.
  for (const char* literal : {"''", "NULL"}) {
    SCOPED_TRACE(literal);
    exec(std::string("UPDATE files SET batch_name = ") + literal + " WHERE sha256 = '5'");
    auto with_batchless = list_batches(db());
    ASSERT_TRUE(with_batchless) << with_batchless.error();
    EXPECT_EQ(with_batchless->batches, (std::vector<std::string>{"run0", "Run2", "Run1"}));
    EXPECT_TRUE(with_batchless->has_batchless);
  }
}

TEST_F(WindowQueriesTest, BatchListJson) {
  EXPECT_EQ(batch_list_json(BatchList{{"Run2", "Run1"}, true}).dump(),
            R"({"batches":["Run2","Run1"],"has_batchless":true})");
  EXPECT_EQ(batch_list_json(BatchList{}).dump(), R"({"batches":[],"has_batchless":false})");
}

TEST_F(WindowQueriesTest, QueueDetectedQueuesOnlyDetectedRowsKeepingTheirHistory) {
  add_row("d", "detected");
  add_row("f", "failed");
  exec("UPDATE files SET attempts = 2, error = 'e', error_code = 'C', "
       "updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(queue_detected(db()));
  EXPECT_EQ(column("d", "status"), "queued");
  // Concatenating the three columns checks them in one read: 2, e and C give "2eC".
  EXPECT_EQ(column("d", "attempts || error || error_code"), "2eC");
  // The comparison reads "1" when updated_at moved past the old timestamp.
  EXPECT_EQ(column("d", "updated_at > '2000-01-01 00:00:00'"), "1");
  EXPECT_EQ(column("f", "status"), "failed");
  // The failed row is untouched, its updated_at included.
  EXPECT_EQ(column("f", "updated_at"), "2000-01-01 00:00:00");
}

TEST_F(WindowQueriesTest, RequeueFileResetsAnyRowButKeepsItsJob) {
  // add_row's third argument sets created_at, checked unchanged at the end.
  add_row("h", "submitted_lims", "2024-02-02 00:00:00");
  exec("UPDATE files SET job_id = 'J', sample_name = 'S', attempts = 3, error = 'e', "
       "error_code = 'C', next_retry_at = '2099-01-01 00:00:00'");
  // Requeue applies to a row in any status, submitted_lims here.
  ASSERT_TRUE(requeue_file(db(), "h"));
  EXPECT_EQ(column("h", "status"), "queued");
  EXPECT_EQ(column("h", "attempts"), "0");
  EXPECT_EQ(column("h", "error"), std::nullopt);
  EXPECT_EQ(column("h", "error_code"), std::nullopt);
  EXPECT_EQ(column("h", "next_retry_at"), std::nullopt);
  EXPECT_EQ(column("h", "job_id"), "J");
  EXPECT_EQ(column("h", "sample_name"), "S");
  EXPECT_EQ(column("h", "created_at"), "2024-02-02 00:00:00");
}

TEST_F(WindowQueriesTest, UnknownHashesAndEmptyTablesSucceed) {
  add_row("h", "failed");
  // Unknown hashes are no-ops that still succeed and leave other rows as they were.
  EXPECT_TRUE(requeue_file(db(), "unknown"));
  EXPECT_TRUE(delete_file(db(), "unknown"));
  EXPECT_EQ(column("h", "status"), "failed");
  EXPECT_TRUE(delete_file(db(), "h"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "0");
  EXPECT_TRUE(delete_all_files(db()));
  EXPECT_TRUE(queue_detected(db()));
}

TEST_F(WindowQueriesTest, DeleteAllFilesEmptiesTheTable) {
  add_row("a", "queued");
  add_row("b", "failed");
  ASSERT_TRUE(delete_all_files(db()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "0");
  auto rows = list_files(db(), "all", "", "");
  ASSERT_TRUE(rows) << rows.error();
  // An empty list serialises to "[]".
  EXPECT_EQ(file_rows_json_text(*rows), "[]");
}

TEST_F(WindowQueriesTest, QueriesReturnTheEngineErrorText) {
  exec("DROP TABLE files");
  const std::string missing = "no such table: files";
  // Search and batch are given so the failing query is the one with bound parameters.
  EXPECT_EQ(list_files(db(), "all", "x", "B").error(), missing);
  EXPECT_EQ(list_batches(db()).error(), missing);
  EXPECT_EQ(queue_detected(db()).error(), missing);
  EXPECT_EQ(requeue_file(db(), "h").error(), missing);
  EXPECT_EQ(delete_file(db(), "h").error(), missing);
  EXPECT_EQ(delete_all_files(db()).error(), missing);
}

}  // namespace
}  // namespace nimbrel
