/*
 * Runs the scanner against a real settings file, database and folders, one scan_once pass at a
 * time, checking the files table, the scanner log and the count of files-changed events. Across
 * the tests, a .gcd regular file is recorded only once two successive passes list it with the same
 * size. Files present when a folder is first watched are recorded as "detected" and later ones as
 * "queued", and a file whose content is already recorded is skipped as a duplicate. session_
 * carries which folders were watched and which files were processed from pass to pass, and the
 * shared ScanReset flag clears that state. Failing passes return an error and send no event. The
 * last tests run the background worker from spawn_scanner.
 */
#include "scanner/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "scanner/file_digest.h"
#include "store/config.h"
#include "store/db.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"
#include "support/test_db.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the four columns read back from the files table. The defaulted == lets whole vectors of
// rows be compared, and << makes gtest failures readable.
struct Row {
  std::string sha256;
  std::string path;
  std::string filename;
  std::string status;
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.filename << ", " << row.status << ", " << row.path << ", "
               << row.sha256 << "}";
  }
};

// Gives the lowercase hex SHA-256 that the table stores. Its first 8 characters appear in the
// "detected" log lines.
std::string sha_of(std::string_view content) {
  return hex_lower(
      *sha256({reinterpret_cast<const unsigned char*>(content.data()), content.size()}));
}

// A real settings file, a real database and real folders in the sandbox;
// each test drives the passes itself through scan_once.
class ScannerTest : public testing::SandboxedTest {
 protected:
  // The reset flag is handed to the app, so setting reset_->requested is seen by the next
  // scan_once. The watched folder is created before it is saved in the settings.
  void SetUp() override {
    SandboxedTest::SetUp();
    app_ = std::make_unique<App>(app_paths(), sink_, PlatformServices{});
    auto db = testing::open_test_db(*app_);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    app_->set_scan_reset(reset_);
    watch_ = root() / "watch";
    fs::create_directories(watch_);
    set_folders({watch_.string()});
  }

  // scan_once rereads the settings on each pass, so a folder list changed mid-test takes effect at
  // the next pass.
  void set_folders(std::vector<std::string> folders) {
    NimbrelConfig config;
    config.folders = std::move(folders);
    const auto saved = save_config(*app_, config);
    ASSERT_TRUE(saved) << saved.error();
  }

  // One pass that must succeed; returns how many "files-changed" it sent.
  std::size_t pass() {
    // Only the events sent by this one pass are counted: for example, 2 before and 3 after returns
    // 1.
    const std::size_t before = sink_.count(kFilesChanged);
    const auto result = scan_once(*app_, session_);
    EXPECT_TRUE(result) << result.error();
    return sink_.count(kFilesChanged) - before;
  }

  fs::path put(const std::string& name, std::string_view content) {
    return write_file(watch_ / name, content);
  }

  // Runs raw SQL under the database lock; used to empty, break and mend the files table.
  void sql(const std::string& statement) {
    auto guard = lock_db(*db_);
    ASSERT_TRUE(guard) << guard.error();
    guard->connection().exec(statement);
  }

  std::vector<Row> rows() {
    std::vector<Row> result;
    auto guard = lock_db(*db_);
    EXPECT_TRUE(guard) << guard.error();
    if (!guard) return result;
    // Ordering by path keeps comparisons independent of the order in which rows were inserted.
    SQLite::Statement query(guard->connection(),
                            "SELECT sha256, path, filename, status FROM files ORDER BY path");
    while (query.executeStep()) {
      result.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(),
                        query.getColumn(2).getString(), query.getColumn(3).getString()});
    }
    return result;
  }

  Row row(const std::string& name, std::string_view content, std::string status) const {
    return {sha_of(content), (watch_ / name).string(), name, std::move(status)};
  }

  // Gives the exact line logged the first time a folder is watched, where count is how many
  // matching names it held then.
  std::string watching(const fs::path& folder, int count) const {
    return fmt::format("DEBUG scanner: watching {} ({} existing .gcd held as backlog)",
                       folder.string(), count);
  }

  testing::LogCapture log_{log::target::kScanner};
  testing::RecordingSink sink_;
  std::unique_ptr<App> app_;
  std::shared_ptr<Db> db_;
  // The same object is shared with the app, which is how a test requests a rescan.
  std::shared_ptr<ScanReset> reset_ = std::make_shared<ScanReset>();
  // Persists across passes within a test, holding the watched folders and the processed files.
  ScanSession session_;
  fs::path watch_;
};

// ---------------------------------------------------------------- settling

TEST_F(ScannerTest, NewFileIsRecordedInTheNextPassAtTheEarliest) {
  // This is the folder's first watch; it is empty, so the backlog is 0 and nothing is sent.
  EXPECT_EQ(pass(), 0u);
  put("run1.gcd", "abc");

  // The first sighting only notes the size, 3 bytes, so nothing is read or recorded yet.
  EXPECT_EQ(pass(), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(log_.contains("DEBUG scanner: new file " + (watch_ / "run1.gcd").string() +
                            " (3 bytes), waiting for size to settle"));

  // The size matches the previous pass, so the file is hashed and inserted as "queued" because it
  // arrived after the first watch. One event is sent.
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), std::vector<Row>{row("run1.gcd", "abc", "queued")});
  EXPECT_TRUE(log_.contains("DEBUG scanner: detected run1.gcd (3 bytes, sha ba7816bf\u2026) -> queued"));
  // The files-changed event carries the payload "null".
  EXPECT_EQ(sink_.events().back().second, "null");

  // Processed: never looked at again, and no event for a pass that adds nothing.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ScannerTest, FileWhoseSizeChangesEveryPassIsNeverRead) {
  pass();
  std::string content = "a";
  put("growing.gcd", content);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pass(), 0u);
    content += "more";
    put("growing.gcd", content);
  }
  // The sizes seen so far were 1, 5, 9, 13 and 17; this pass sees 21 for the first time.
  EXPECT_EQ(pass(), 0u);  // lists the last size for the first time
  EXPECT_TRUE(rows().empty());
  // A change of size restarts the wait without logging "new file" again.
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: new file"), 1u);

  EXPECT_EQ(pass(), 1u);  // same size twice in a row: settled
  EXPECT_EQ(rows(), std::vector<Row>{row("growing.gcd", content, "queued")});
}

// The size remembered from the first sighting outlives the file's absence, so the returning "xyz",
// also 3 bytes, settles at once. The bytes hashed are the new ones.
TEST_F(ScannerTest, FileGoneBeforeSettlingIsReadWhenItReturnsWithTheSameSize) {
  pass();
  const auto path = put("flaky.gcd", "abc");
  pass();
  fs::remove(path);
  EXPECT_EQ(pass(), 0u);
  put("flaky.gcd", "xyz");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), std::vector<Row>{row("flaky.gcd", "xyz", "queued")});
}

// The settings may name one folder twice (in one or in two spellings); its
// second listing in a pass must not count as the pass after, or a file still
// being written would be hashed half-done and never looked at again.
TEST_F(ScannerTest, FolderNamedTwiceStillWaitsAPassForTheSizeToSettle) {
  // These three entries are two spellings of one folder, which share a path key.
  set_folders({watch_.string(), watch_.string() + "/", watch_.string()});
  pass();
  put("run1.gcd", "abc");

  // The second and third listings in this pass must not count as the following pass, so the file
  // is noted only once.
  EXPECT_EQ(pass(), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: new file"), 1u);

  // The size goes from 3 to 6 bytes, so the next pass sees a new size and the pass after it
  // settles.
  put("run1.gcd", "abcdef");  // the instrument is still writing
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), std::vector<Row>{row("run1.gcd", "abcdef", "queued")});
}

TEST_F(ScannerTest, ZeroLengthFileIsRecordedThenFurtherEmptyFilesAreDuplicates) {
  pass();
  put("empty1.gcd", "");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), std::vector<Row>{row("empty1.gcd", "", "queued")});

  // The second empty file has the same SHA-256 as the first, so it is skipped and adds no row or
  // event.
  put("empty2.gcd", "");
  pass();
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(log_.contains("DEBUG scanner: duplicate content, skipping empty2.gcd"));
}

// ---------------------------------------------------------------- which entries

TEST_F(ScannerTest, OnlyNamesWithTheGcdExtensionAreRecorded) {
  // Matching is case-insensitive on the part after the last dot, and a name whose only dot is its
  // first character has no extension.
  const std::pair<const char*, bool> names[] = {
      {"upper.GCD", true},     {"mixed.Gcd", true},  {"lower.gcd", true},
      {"longer.gcdx", false},  {"partial.gcd.part", false},
      {".gcd", false},         {"nodot", false},     {"other.txt", false},
  };
  pass();
  std::vector<Row> expected;
  for (const auto& [name, recorded] : names) {
    put(name, std::string("content of ") + name);
    if (recorded) expected.push_back(row(name, std::string("content of ") + name, "queued"));
  }
  pass();
  // All matching files settle in the same pass, and that pass sends exactly one event.
  EXPECT_EQ(pass(), 1u);
  std::sort(expected.begin(), expected.end(),
            [](const Row& a, const Row& b) { return a.path < b.path; });
  EXPECT_EQ(rows(), expected);
}

// The directory x.gcd has a matching name, so it counts in the backlog of 2, but it is never read.
// Only y.gcd, present before the first watch, is recorded, as "detected".
TEST_F(ScannerTest, SubfolderNamedGcdCountsInTheBacklogButIsNeverRecorded) {
  put("x.gcd/inside.gcd", "inside a subfolder");
  put("y.gcd", "y");
  pass();
  EXPECT_TRUE(log_.contains(watching(watch_, 2)));
  pass();
  pass();
  EXPECT_EQ(rows(), std::vector<Row>{row("y.gcd", "y", "detected")});
}

TEST_F(ScannerTest, LinksPipesAndOtherNonRegularEntriesAreNeverRecorded) {
  // The link targets lie outside the watched folder.
  const auto outside = write_file("outside/target.gcd", "behind a link");
  fs::create_symlink(outside, watch_ / "link.gcd");
  fs::create_directory_symlink(outside.parent_path(), watch_ / "dirlink.gcd");
  fs::create_symlink(watch_ / "nowhere", watch_ / "dangling.gcd");
  // A pipe would block a read for ever; it must not stall the pass.
  ASSERT_EQ(::mkfifo((watch_ / "pipe.gcd").c_str(), 0600), 0);

  pass();
  // Four names match (the three links and the pipe) and all count in the backlog.
  EXPECT_TRUE(log_.contains(watching(watch_, 4)));  // every matching name counts
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), 0u);
  EXPECT_TRUE(rows().empty());
  // These entries are rejected before size tracking starts, so not even a "new file" line appears.
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: new file"), 0u);
}

TEST_F(ScannerTest, NonUtf8NameGivesAnEmptyFilenameAndAReplacedPath) {
  pass();
  put("bad\xFF.gcd", "x");
  pass();
  EXPECT_EQ(pass(), 1u);
  // The path column shows the invalid byte replaced by U+FFFD, while the filename column stays
  // empty.
  const std::string shown = watch_.string() + "/bad\uFFFD.gcd";
  EXPECT_EQ(rows(), (std::vector<Row>{{sha_of("x"), shown, "", "queued"}}));
  EXPECT_TRUE(log_.contains("DEBUG scanner: new file " + shown +
                            " (1 bytes), waiting for size to settle"));
  // The empty filename leaves two spaces after "detected".
  EXPECT_TRUE(log_.contains("DEBUG scanner: detected  (1 bytes, sha " + sha_of("x").substr(0, 8) +
                            "\u2026) -> queued"));
}

// ---------------------------------------------------------------- content and status

TEST_F(ScannerTest, DuplicateContentIsSkippedWithItsLogLine) {
  pass();
  put("a.gcd", "same bytes");
  put("b.gcd", "same bytes");
  pass();
  EXPECT_EQ(pass(), 1u);
  const auto recorded = rows();
  ASSERT_EQ(recorded.size(), 1u);
  // Which of the two identical files wins is not fixed, so the expected skipped name is taken from
  // the recorded row.
  const std::string other = recorded[0].filename == "a.gcd" ? "b.gcd" : "a.gcd";
  EXPECT_EQ(recorded[0], row(recorded[0].filename, "same bytes", "queued"));
  EXPECT_TRUE(log_.contains("DEBUG scanner: duplicate content, skipping " + other));

  // A duplicate is processed too: it is not offered again.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: duplicate content"), 1u);
}

// old.gcd is backlog; its size is noted in the first pass and it settles in the next, as
// "detected".
TEST_F(ScannerTest, FilesPresentAtTheFirstWatchAreDetectedAndLaterOnesQueued) {
  put("old.gcd", "old");
  EXPECT_EQ(pass(), 0u);
  EXPECT_TRUE(log_.contains(watching(watch_, 1)));
  put("new.gcd", "new!");

  // This event is for old.gcd settling. new.gcd is only sighted here and is recorded as "queued"
  // one pass later.
  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(log_.contains("DEBUG scanner: detected old.gcd (3 bytes, sha " +
                            sha_of("old").substr(0, 8) + "\u2026) -> detected"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), (std::vector<Row>{row("new.gcd", "new!", "queued"),
                                      row("old.gcd", "old", "detected")}));
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: watching"), 1u);
}

// The session remembers the folder by its path key, so the re-added spelling is not watched as
// new. The file that arrived meanwhile is then "queued" rather than backlog.
TEST_F(ScannerTest, FolderAddedBackInTheSameSessionIsNotFirstWatchedAgain) {
  pass();
  set_folders({});
  pass();
  put("meanwhile.gcd", "arrived while unwatched");
  set_folders({watch_.string() + "/"});  // another spelling of the same folder
  pass();
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), std::vector<Row>{row("meanwhile.gcd", "arrived while unwatched", "queued")});
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: watching"), 1u);
}

TEST_F(ScannerTest, ResetForgetsTheSessionAndRescansFromScratch) {
  // a.gcd is present at the first watch and b.gcd is not; this gives the "detected" and "queued"
  // rows below.
  put("a.gcd", "a1");
  pass();
  put("b.gcd", "b1");
  pass();
  pass();
  ASSERT_EQ(rows(), (std::vector<Row>{row("a.gcd", "a1", "detected"),
                                      row("b.gcd", "b1", "queued")}));

  // What clearing the local history does: empty the table, then ask.
  sql("DELETE FROM files");
  reset_->requested = true;
  // The earlier lines are drained so that the reset line is the first line captured.
  log_.take();
  // After the reset the folder is watched afresh: both existing files become backlog and only have
  // their sizes noted, so nothing is recorded yet.
  EXPECT_EQ(pass(), 0u);
  EXPECT_FALSE(reset_->requested);
  EXPECT_TRUE(session_.processed.empty());
  const auto lines = log_.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DEBUG scanner: rescan requested, clearing session state");
  EXPECT_EQ(lines[1], watching(watch_, 2));

  EXPECT_EQ(pass(), 1u);
  // b.gcd, now backlog, is recorded as "detected" this time.
  EXPECT_EQ(rows(), (std::vector<Row>{row("a.gcd", "a1", "detected"),
                                      row("b.gcd", "b1", "detected")}));

  // A reset while the contents are still recorded: both are duplicates.
  reset_->requested = true;
  pass();
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: duplicate content"), 2u);
  EXPECT_EQ(rows().size(), 2u);
}

// ---------------------------------------------------------------- folders

TEST_F(ScannerTest, EmptyFolderListDoesNothing) {
  set_folders({});
  put("ignored.gcd", "x");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), 0u);
  // With no folders, a pass logs nothing at all.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(ScannerTest, EmptyAndMissingFoldersAreWatchedOnceThenSkippedSilently) {
  const fs::path missing = root() / "missing";
  // Cut at its NUL this would name the watched folder, which holds a file.
  const std::string with_nul = watch_.string() + std::string("\0/x", 3);
  put("not-here.gcd", "x");
  // An empty name, a missing folder and a name with a NUL are each watched once, with 0 files, and
  // then skipped without further lines.
  set_folders({"", missing.string(), with_nul});
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(log_.take(), (std::vector<std::string>{watching("", 0), watching(missing, 0),
                                                   watching(with_nul, 0)}));
  pass();
  pass();
  EXPECT_TRUE(log_.lines().empty());

  // Watched while missing: what appears there later is queued, not backlog.
  write_file(missing / "late.gcd", "late");
  pass();
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(rows(), (std::vector<Row>{{sha_of("late"), (missing / "late.gcd").string(), "late.gcd",
                                       "queued"}}));
}

// ---------------------------------------------------------------- failures

// A database that fails (a full disk) and then recovers: every pass ends at
// its first failure without sending "files-changed", and once the database
// takes writes again every file is recorded as it would have been, a file
// present at the first watch "detected" and a later one "queued".
TEST_F(ScannerTest, FilesTheDatabaseFailedOnAreRecordedOnceItRecovers) {
  // Per case: SQL that breaks the table, SQL that mends it, text the error must contain, and how
  // many "detected" lines a failing pass writes. Renaming the table fails the lookup before any
  // line is logged. The trigger aborts the insert after one "detected" line, and the pass ends
  // there.
  const struct {
    const char* name;
    const char* fail;
    const char* recover;
    std::string error_part;
    std::size_t detected_lines_per_failed_pass;
  } cases[] = {
      {"lookup fails", "ALTER TABLE files RENAME TO files_away",
       "ALTER TABLE files_away RENAME TO files", "no such table", 0},
      {"insert fails",
       "CREATE TRIGGER disk_full BEFORE INSERT ON files "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
       "DROP TRIGGER disk_full", "database or disk is full", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the session and using a new folder for each case gives each case its own first
    // watch and backlog.
    session_.clear();
    watch_ = root() / fmt::format("watch{}", ++n);
    fs::create_directories(watch_);
    set_folders({watch_.string()});
    const std::string tag = c.name;
    put("a.gcd", "a " + tag);
    put("b.gcd", "b " + tag);
    // a.gcd and b.gcd are sighted at the first watch, so they settle in the first failing pass.
    EXPECT_EQ(pass(), 0u);  // first watch: a and b are the backlog

    sql(c.fail);
    put("c.gcd", "c " + tag);
    const std::size_t changes_before = sink_.count(kFilesChanged);
    const std::size_t detected_before = log_.count_starting_with("DEBUG scanner: detected ");
    for (int failed_pass = 0; failed_pass < 2; ++failed_pass) {
      const auto failed = scan_once(*app_, session_);
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().find(c.error_part), std::string::npos) << failed.error();
    }
    EXPECT_EQ(sink_.count(kFilesChanged), changes_before);
    EXPECT_EQ(log_.count_starting_with("DEBUG scanner: detected ") - detected_before,
              2 * c.detected_lines_per_failed_pass);
    // Files whose recording failed are not marked processed, so later passes try them again.
    EXPECT_TRUE(session_.processed.empty());

    sql(c.recover);
    pass();
    pass();  // c.gcd settles here at the latest
    EXPECT_EQ(rows(), (std::vector<Row>{row("a.gcd", "a " + tag, "detected"),
                                        row("b.gcd", "b " + tag, "detected"),
                                        row("c.gcd", "c " + tag, "queued")}));
    EXPECT_EQ(pass(), 0u);
    // Empties the table so that the next case starts with no rows.
    sql("DELETE FROM files");
  }
}

TEST_F(ScannerTest, UnreadableSettingsEndThePassAfterTheResetIsApplied) {
  // "{" is not valid JSON, so the settings cannot be loaded. The reset is still applied first, and
  // its line is the only one logged.
  write_file(app_paths().config_dir / "config.json", "{");
  reset_->requested = true;
  const auto failed = scan_once(*app_, session_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_FALSE(reset_->requested);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"DEBUG scanner: rescan requested, clearing session state"});
}

TEST_F(ScannerTest, MissingDatabaseFailsThePassWithAClearText) {
  app_->set_db(nullptr);
  put("a.gcd", "a");
  const auto failed = scan_once(*app_, session_);
  ASSERT_FALSE(failed);
  // The pass fails before any folder is watched.
  EXPECT_EQ(failed.error(), "the database is not open");
  EXPECT_TRUE(session_.watched.empty());
}

// ---------------------------------------------------------------- the worker

TEST_F(ScannerTest, WorkerRecordsFilesAndStopsOnRequest) {
  put("a.gcd", "present at start");
  // The worker runs passes with a 5 ms rest between them. The file present at start is backlog, so
  // it ends up "detected".
  auto worker = spawn_scanner(*app_, ScannerTiming{5ms});
  ASSERT_TRUE(sink_.wait_for(kFilesChanged, 1));
  worker.request_stop();
  worker.join();
  EXPECT_EQ(rows(), std::vector<Row>{row("a.gcd", "present at start", "detected")});
}

TEST_F(ScannerTest, WorkerRestEndsAtOnceOnStop) {
  // With an hour-long rest, join returns only if the stop request cuts the rest short. Only one
  // pass, and so one "watching" line, runs first.
  auto worker = spawn_scanner(*app_, ScannerTiming{std::chrono::hours(1)});
  ASSERT_TRUE(log_.wait_for_prefix("DEBUG scanner: watching"));
  worker.request_stop();
  worker.join();  // would hang for the hour if the rest ignored the stop
  EXPECT_EQ(log_.count_starting_with("DEBUG scanner: watching"), 1u);
}

TEST_F(ScannerTest, WorkerLogsAFailedPassAndGoesOn) {
  // "[1]" parses as JSON but is not a settings object, so every pass fails until the settings are
  // rewritten.
  write_file(app_paths().config_dir / "config.json", "[1]");
  auto worker = spawn_scanner(*app_, ScannerTiming{5ms});
  ASSERT_TRUE(log_.wait_for_prefix("ERROR scanner: "));
  // Mended settings are picked up at a later pass without a restart.
  set_folders({watch_.string()});
  ASSERT_TRUE(log_.wait_for_prefix("DEBUG scanner: watching"));
  worker.request_stop();
  worker.join();
}

}  // namespace
}  // namespace nimbrel
