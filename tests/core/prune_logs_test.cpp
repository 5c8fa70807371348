/*
 * Tests log pruning: prune_logs removes from the app's log directory every regular file last
 * written more than seven days before now, whatever its name, and leaves subdirectories, their
 * contents and symbolic links alone. prune_log_dir takes the current time as a parameter, so the
 * boundary can be checked to the nanosecond. The fixture writes each file and then sets its
 * modification time, because the file time decides and the date in a name does not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "core/app.h"
#include "core/log_setup.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// One day in seconds.
constexpr seconds kDay{86'400};

class PruneLogsTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    dir_ = app_paths().log_dir;
    fs::create_directories(dir_);
  }

  // Writes a small file, then backdates its modification time.
  fs::path file_aged(const fs::path& relative, fs::file_time_type mtime) {
    auto path = write_file(dir_ / relative, "log text\n");
    fs::last_write_time(path, mtime);
    return path;
  }

  std::set<std::string> remaining() const {
    std::set<std::string> out;
    // Recursive, so files inside subdirectories show up as relative paths under their directory.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      out.insert(fs::relative(e.path(), dir_).string());
    }
    return out;
  }

  fs::path dir_;
  testing::RecordingSink sink_;
};

TEST_F(PruneLogsTest, DeletesFilesOlderThanSevenDaysWhateverTheirName) {
  const auto now = fs::file_time_type::clock::now();
  for (const char* name : {"nimbrel_2026-01-01_00-00-00.log", "nimbrel.log",
                           "nimbrel_2026-01-01_00-00-00.log.bak", "notes.txt"}) {
    // One second past seven days is old enough, even for nimbrel.log and a non-log name.
    file_aged(name, now - 7 * kDay - 1s);
  }
  // Six days old, so it is kept.
  file_aged("nimbrel_2026-01-07_00-00-00.log", now - 6 * kDay);
  file_aged("fresh.log", now);
  // A subdirectory and what it holds stay, however old.
  file_aged("old/nimbrel_2025-01-01_00-00-00.log", now - 30 * kDay);
  // The directory's own time is set to 30 days old as well, so it would be removed if directories
  // were considered.
  fs::last_write_time(dir_ / "old", now - 30 * kDay);

  App app(app_paths(), sink_, {});
  // prune_logs takes the directory from the app's paths and reads the current time itself.
  prune_logs(app);

  EXPECT_EQ(remaining(), (std::set<std::string>{"nimbrel_2026-01-07_00-00-00.log", "fresh.log",
                                                "old", "old/nimbrel_2025-01-01_00-00-00.log"}));
}

TEST_F(PruneLogsTest, TheCutOffItselfIsKept) {
  const auto now = fs::file_time_type::clock::now();
  file_aged("at_cutoff.log", now - 7 * kDay);
  file_aged("just_before.log", now - 7 * kDay - 1ns);
  prune_log_dir(dir_, now);
  // Exactly seven days old is kept and one nanosecond older is removed, so only files strictly
  // before now minus seven days go.
  EXPECT_EQ(remaining(), (std::set<std::string>{"at_cutoff.log"}));
}

TEST_F(PruneLogsTest, ALinkIsNotARegularFile) {
  const auto now = fs::file_time_type::clock::now();
  const auto outside = write_file(root() / "elsewhere.log", "x");
  fs::last_write_time(outside, now - 30 * kDay);
  fs::create_symlink(outside, dir_ / "link.log");
  // The link points at a 30-day-old file outside the directory; neither the link nor its target is
  // removed.
  prune_log_dir(dir_, now);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.log"));
}

TEST_F(PruneLogsTest, AMissingDirectoryIsNoError) {
  fs::remove_all(dir_);
  App app(app_paths(), sink_, {});
  // A missing directory raises no error.
  prune_logs(app);
  EXPECT_FALSE(fs::exists(dir_));  // pruning never creates the directory
}

}  // namespace
}  // namespace nimbrel
