// The file commands against a real database file.

#include <gmock/gmock.h>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "commands/commands_fixture.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::CommandsTest;

// Fixture for the file commands: each test gets an open database handle plus a ScanReset installed
// into the app, so a test can read whether a command asked the scanner to start over.
class FileCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base fixture's SetUp runs before this one opens the database and installs the reset.
    CommandsTest::SetUp();
    db_ = open_database();
    // Kept in the fixture so a test can read or clear its requested flag after each command.
    reset_ = std::make_shared<ScanReset>();
    app().set_scan_reset(reset_);
  }

  // Inserts a row created `age` seconds before a fixed moment.
  void add_row(const std::string& sha, const std::string& status, int age = 0,
               const char* batch = nullptr, const char* sample = nullptr) {
    // ASSERT_TRUE inside a void helper only returns from add_row, so a failed lock stops the
    // insert but the calling test goes on and fails on its own checks.
    auto guard = lock_db(*db_);
    ASSERT_TRUE(guard.has_value());
    // Path and filename are built from the sha: "a" gives path '/d/a.gcd' and filename 'a.gcd'.
    // Attempts 3, error 'e' and error_code 'X' are set on every row so that a retry can be seen to
    // clear them.
    SQLite::Statement insert(guard->connection(),
                             "INSERT INTO files (sha256, path, filename, status, batch_name, "
                             "sample_name, attempts, error, error_code, created_at) VALUES "
                             "(?1, '/d/' || ?1 || '.gcd', ?1 || '.gcd', ?2, ?3, ?4, 3, 'e', 'X', "
                             "datetime('2026-06-01 12:00:00', ?5))");
    insert.bind(1, sha);
    insert.bind(2, status);
    // A parameter left unbound stays NULL in SQLite, so a null pointer gives a NULL batch or
    // sample while "" gives an empty string; the batch word "none" is tested against both.
    if (batch != nullptr) insert.bind(3, batch);
    if (sample != nullptr) insert.bind(4, sample);
    // An age of 5 becomes the modifier "-5 seconds", so a larger age is an older row and sorts
    // later in the newest-first listing.
    insert.bind(5, fmt::format("-{} seconds", age));
    insert.exec();
  }
  std::string status_of(const std::string& sha) {
    auto guard = lock_db(*db_);
    SQLite::Statement q(guard->connection(), "SELECT status FROM files WHERE sha256 = ?1");
    q.bind(1, sha);
    return q.executeStep() ? q.getColumn(0).getString() : "<none>";
  }
  int row_count() {
    auto guard = lock_db(*db_);
    return guard->connection().execAndGet("SELECT COUNT(*) FROM files").getInt();
  }
  // Counts the files-changed events the sink has received so far.
  std::size_t events() const { return sink_.count(kFilesChanged); }

  std::shared_ptr<Db> db_;
  std::shared_ptr<ScanReset> reset_;
};

// Every get_files call passes all three keys, with empty strings for "no value".
json files_args(const char* filter, const char* search, const char* batch) {
  return {{"filter", filter}, {"search", search}, {"batch", batch}};
}

// 250 rows are inserted, h000 the newest and each later one a second older, so a newest-first
// limit of 200 runs from h000 to h199.
TEST_F(FileCommandsTest, GetFilesRepliesTheNewestTwoHundredAsFileRows) {
  {
    auto guard = lock_db(*db_);
    // The recursive CTE counts i from 0 through 249, which is 250 rows; printf pads each to three
    // digits.
    guard->connection().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 249) "
        "INSERT INTO files (sha256, path, filename, status, created_at) "
        "SELECT printf('h%03d', i), '/d/x.gcd', 'x.gcd', 'queued', "
        "datetime('2026-06-01 12:00:00', '-' || i || ' seconds') FROM n");
  }
  const auto rows = ok("get_files", files_args("all", "", ""));
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front()["sha256"], "h000");
  EXPECT_EQ(rows.back()["sha256"], "h199");
  // Collects the field names of one row so that both the set of fields and their order are
  // checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows.front().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sha256", "path", "filename", "status", "job_id", "sample_name",
                      "sample_type", "qc_passed", "lims_order_id", "batch_name", "batch_row",
                      "vial", "injection_started_at", "injection_ended_at", "error", "error_code",
                      "attempts", "results", "updated_at"}));
  EXPECT_TRUE(log_.contains("DEBUG cmd get_files: filter=all, search=, batch="));
  // A read-only query emits no change event.
  EXPECT_EQ(events(), 0u);
}

// Ages 1 to 5 make the newest-first order a, b, c, d, e. The batch column holds "B-7" twice, "",
// NULL and the literal text "none".
TEST_F(FileCommandsTest, GetFilesAppliesFilterSearchAndBatchWords) {
  add_row("a", "queued", 1, "B-7", "Alpha");
  add_row("b", "failed", 2, "B-7", nullptr);
  add_row("c", "submitted_lims", 3, "", "Beta");
  add_row("d", "duplicate", 4, nullptr, nullptr);
  add_row("e", "uploaded", 5, "none", nullptr);
  struct Case {
    const char* filter;
    const char* search;
    const char* batch;
    std::vector<std::string> shas;
  };
  // By these expectations, "in_progress" covers queued and uploaded and "done" covers
  // submitted_lims. A filter word in the wrong letter case matches every row. The batch word
  // "none" picks the empty and NULL batches but not the row named "none", and "all" puts no limit
  // on the batch. The search ignores letter case and also matches the filename.
  const Case cases[] = {
      {"in_progress", "", "", {"a", "e"}},
      {"IN_PROGRESS", "", "", {"a", "b", "c", "d", "e"}},  // letter case counts
      {"done", "", "", {"c"}},
      {"failed", "", "all", {"b"}},
      {"all", "", "none", {"c", "d"}},
      {"all", "", "B-7", {"a", "b"}},
      {"all", "", "None", {}},  // taken as a batch name
      {"all", "ALPHA", "", {"a"}},
      {"all", "_", "", {"a", "b", "c", "d", "e"}},
      {"all", "d.gcd", "", {"d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& row : ok("get_files", files_args(c.filter, c.search, c.batch))) {
      got.push_back(row["sha256"]);
    }
    // The streamed text names the failing case, because the loop keeps running after a mismatch.
    EXPECT_EQ(got, c.shas) << c.filter << " / " << c.search << " / " << c.batch;
  }
}

// An empty table gives an empty list. Repeated batch names appear once, in descending order, and a
// row whose batch is "" sets has_batchless.
TEST_F(FileCommandsTest, GetBatchesListsNamesDescendingAndTheBatchless) {
  EXPECT_EQ(ok("get_batches").dump(), R"({"batches":[],"has_batchless":false})");
  add_row("a", "queued", 0, "Run1.gcb");
  add_row("b", "queued", 0, "Run2.gcb");
  add_row("c", "queued", 0, "Run2.gcb");
  EXPECT_EQ(ok("get_batches").dump(), R"({"batches":["Run2.gcb","Run1.gcb"],"has_batchless":false})");
  add_row("d", "queued", 0, "");
  EXPECT_EQ(ok("get_batches")["has_batchless"], true);
  EXPECT_TRUE(log_.contains("DEBUG cmd get_batches"));
}

// Each mutating call is expected to emit one event whether or not a row matched. So two
// submit_detected calls make 2 events, two retry_upload calls make 4 and two remove_file calls
// make 6.
TEST_F(FileCommandsTest, EveryChangeIsFollowedByTheEventEvenWhenNoRowMatched) {
  add_row("d1", "detected");
  add_row("f1", "failed");
  add_row("s1", "submitted_lims");

  EXPECT_EQ(ok("submit_detected"), nullptr);
  EXPECT_EQ(status_of("d1"), "queued");
  EXPECT_EQ(events(), 1u);
  ok("submit_detected");  // nothing left in "detected"
  EXPECT_EQ(events(), 2u);

  // Even a row already at submitted_lims goes back to queued.
  ok("retry_upload", {{"sha256", "s1"}});  // any status goes back to the queue
  EXPECT_EQ(status_of("s1"), "queued");
  ok("retry_upload", {{"sha256", "nope"}});
  EXPECT_EQ(events(), 4u);

  ok("remove_file", {{"sha256", "f1"}});
  ok("remove_file", {{"sha256", "nope"}});
  EXPECT_EQ(status_of("f1"), "<none>");
  EXPECT_EQ(events(), 6u);
  EXPECT_FALSE(reset_->requested.load()) << "only clear_files resets the scanner";

  for (const char* line : {"DEBUG cmd submit_detected", "DEBUG cmd retry_upload: s1",
                           "DEBUG cmd remove_file: f1"}) {
    EXPECT_TRUE(log_.contains(line)) << line;
  }
}

// add_row gave the row attempts 3, error 'e' and error_code 'X'; a retry must reset attempts to 0
// and both error fields to null.
TEST_F(FileCommandsTest, RetryClearsAttemptsAndErrors) {
  add_row("f1", "failed");
  ok("retry_upload", {{"sha256", "f1"}});
  const auto row = ok("get_files", files_args("all", "", ""))[0];
  EXPECT_EQ(row["status"], "queued");
  EXPECT_EQ(row["attempts"], 0);
  EXPECT_EQ(row["error"], nullptr);
  EXPECT_EQ(row["error_code"], nullptr);
}

TEST_F(FileCommandsTest, ClearFilesDeletesEverythingThenResetsTheScanner) {
  // exchange(false) both checks the flag and clears it, so the check after the second clear_files
  // proves that call set it again.
  ok("clear_files");  // an empty table still resets and tells the page
  EXPECT_TRUE(reset_->requested.exchange(false));
  EXPECT_EQ(events(), 1u);
  add_row("a", "queued");
  add_row("b", "failed");
  ok("clear_files");
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(reset_->requested.load());
  EXPECT_EQ(events(), 2u);
  EXPECT_TRUE(log_.contains("DEBUG cmd clear_files"));
}

// A trigger that aborts every DELETE makes both clear_files and remove_file fail with the
// trigger's message. With no event, no reset request and the row still present, the reset and the
// event can only follow a statement that succeeds.
TEST_F(FileCommandsTest, AFailingStatementEmitsNothingAndLeavesTheScannerAlone) {
  {
    auto guard = lock_db(*db_);
    guard->connection().exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'disk "
        "says no'); END;");
  }
  add_row("a", "queued");
  EXPECT_EQ(error("clear_files"), "disk says no");
  EXPECT_EQ(error("remove_file", {{"sha256", "a"}}), "disk says no");
  EXPECT_FALSE(reset_->requested.load());
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(row_count(), 1);
}

// The plain CommandsTest fixture opens no database, so the commands must answer with an error text
// and emit no event.
TEST_F(CommandsTest, FileCommandsBeforeTheDatabaseIsOpenFailInsteadOfCrashing) {
  EXPECT_EQ(error("get_files", {{"filter", ""}, {"search", ""}, {"batch", ""}}),
            "the database is not open yet");
  EXPECT_EQ(error("clear_files"), "the database is not open yet");
  EXPECT_EQ(sink_.count(kFilesChanged), 0u);
}

}  // namespace
}  // namespace nimbrel
