/*
 * Tests the size-limited log file writer on its own: LogFile::open appends to nimbrel.log in a
 * given directory, and a write that would push a non-empty file past 2,000,000 bytes first renames
 * that file after the injected clock's UTC second. The fixture's clock reads a shared time point
 * that set_now moves, so rotations can fall in the same second or in different seconds. Cases
 * cover the exact boundary, rotation at open, the .bak name for a second rotation within one
 * second, appending across opens, a file that cannot be opened, and writes after the directory
 * disappears.
 */
#include "core/log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/log_test_time.h"
#include "support/sandbox.h"

namespace nimbrel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::kT0;

class LogFileTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    dir_ = root() / "logs";
    fs::create_directories(dir_);
  }

  Clock clock() {
    // Captures the shared_ptr, not the time value, so set_now after open still changes what the
    // file sees.
    return [now = now_] { return *now; };
  }
  void set_now(system_clock::time_point t) { *now_ = t; }

  std::unique_ptr<LogFile> open_file() {
    auto file = LogFile::open(dir_, clock());
    EXPECT_TRUE(file.has_value()) << file.error();
    return file ? std::move(*file) : nullptr;
  }

  // Names of every entry in the log directory.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  // Shared with every clock() copy, so the time can be moved after the file is opened.
  std::shared_ptr<system_clock::time_point> now_ = std::make_shared<system_clock::time_point>(kT0);
};

// A line of exactly n bytes, ending in "\n".
std::string line_of(std::size_t n, char fill = 'x') { return std::string(n - 1, fill) + "\n"; }

// existing is the size of nimbrel.log before open, line is the size of the single write, and
// rotates says whether that write moves the old content aside.
struct BoundaryCase {
  std::size_t existing;
  std::size_t line;
  bool rotates;
};

TEST_F(LogFileTest, RotatesOnlyWhenANonEmptyFileWouldPassTheMaximum) {
  const BoundaryCase cases[] = {
      {1'999'990, 20, true},      // 2,000,010 > 2,000,000: the line opens a new file
      {1'999'990, 10, false},     // exactly 2,000,000 still fits
      {1'999'999, 1, false},
      {1'999'999, 2, true},
      {0, 2'000'005, false},      // an empty file is never rotated, the line goes in whole
      {5, 1'999'996, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.line);
    // Each case starts from an empty directory, so rotated files from earlier cases are not
    // counted.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string old_content(c.existing, 'o');
    write_file(dir_ / "nimbrel.log", old_content);
    const std::string line = line_of(c.line);
    {
      // The file is closed at the end of this block, before its contents are read.
      auto file = open_file();
      ASSERT_NE(file, nullptr);
      file->write(line);
      // size() counts the live file only: after 1,999,990 + 20 it is 20 because the write rotated,
      // and after 1,999,990 + 10 it is 2,000,000.
      EXPECT_EQ(file->size(), c.rotates ? c.line : c.existing + c.line);
    }
    if (c.rotates) {
      EXPECT_EQ(names(), (std::set<std::string>{"nimbrel.log", "nimbrel_2026-12-15_04-24-43.log"}));
      EXPECT_EQ(testing::read_file(dir_ / "nimbrel_2026-12-15_04-24-43.log"), old_content);
      EXPECT_EQ(testing::read_file(dir_ / "nimbrel.log"), line);
    } else {
      EXPECT_EQ(names(), (std::set<std::string>{"nimbrel.log"}));
      EXPECT_EQ(testing::read_file(dir_ / "nimbrel.log"), old_content + line);
    }
  }
}

TEST_F(LogFileTest, AFileAtTheMaximumIsRotatedWhenOpened) {
  const struct {
    std::size_t existing;
    bool rotates;
  } cases[] = {{2'000'000, true}, {2'000'123, true}, {1'999'999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(dir_ / "nimbrel.log", std::string(c.existing, 'o'));
    auto file = open_file();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), c.rotates ? 0 : c.existing);
    EXPECT_EQ(fs::file_size(dir_ / "nimbrel.log"), c.rotates ? 0 : c.existing);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(dir_ / "nimbrel_2026-12-15_04-24-43.log"), c.existing);
    } else {
      EXPECT_EQ(names().size(), 1u);
    }
  }
}

TEST_F(LogFileTest, RotationsWithinOneSecondKeepTheEarlierFileAsBak) {
  write_file(dir_ / "nimbrel.log", std::string(1'999'990, 'a'));
  auto file = open_file();
  ASSERT_NE(file, nullptr);
  const std::string second = line_of(20, 'b');
  const std::string third = line_of(1'999'990, 'c');
  const std::string fourth = line_of(100, 'd');
  file->write(second);  // rotation 1: the 'a' file becomes the rotated name
  // 900 ms past kT0 is still the same second, so the next rotations produce the same name.
  set_now(kT0 + milliseconds(900));
  file->write(third);   // rotation 2 in the same second: 'a' moves to .bak
  file->write(fourth);  // rotation 3, same second: 'b' replaces the older .bak

  const std::string rotated = "nimbrel_2026-12-15_04-24-43.log";
  // Only two generations survive per second: the third rotation sends 'b' to .bak in place of 'a',
  // so the 'a' content is gone.
  EXPECT_EQ(names(), (std::set<std::string>{"nimbrel.log", rotated, rotated + ".bak"}));
  EXPECT_EQ(testing::read_file(dir_ / (rotated + ".bak")), second);
  EXPECT_EQ(testing::read_file(dir_ / rotated), third);
  EXPECT_EQ(testing::read_file(dir_ / "nimbrel.log"), fourth);
}

TEST_F(LogFileTest, RotationsInDifferentSecondsKeepEveryFile) {
  write_file(dir_ / "nimbrel.log", std::string(1'999'990, 'a'));
  auto file = open_file();
  ASSERT_NE(file, nullptr);
  file->write(line_of(20, 'b'));
  // One second later the next rotation gets its own name ending 04-24-44, and no .bak appears.
  set_now(kT0 + seconds(1));
  file->write(line_of(1'999'990, 'c'));
  EXPECT_EQ(names(), (std::set<std::string>{"nimbrel.log", "nimbrel_2026-12-15_04-24-43.log",
                                            "nimbrel_2026-12-15_04-24-44.log"}));
  EXPECT_EQ(fs::file_size(dir_ / "nimbrel_2026-12-15_04-24-43.log"), 1'999'990u);
  // The 'b' line was the live content at the second rotation, so it lands in the 04-24-44 file.
  EXPECT_EQ(testing::read_file(dir_ / "nimbrel_2026-12-15_04-24-44.log"), line_of(20, 'b'));
}

TEST_F(LogFileTest, AppendsAcrossOpens) {
  write_file(dir_ / "nimbrel.log", "earlier start\n");
  {
    auto file = open_file();
    ASSERT_NE(file, nullptr);
    // size() starts from the existing file's 14 bytes, so the rotation check counts what is
    // already on disk.
    EXPECT_EQ(file->size(), 14u);
    file->write("this start\n");
  }
  EXPECT_EQ(testing::read_file(dir_ / "nimbrel.log"), "earlier start\nthis start\n");
}

TEST_F(LogFileTest, OpenFailsWhenTheFileCannotBeOpened) {
  // A directory in place of nimbrel.log makes the open fail, and the error names that path.
  fs::create_directories(dir_ / "nimbrel.log");
  auto file = LogFile::open(dir_, clock());
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find((dir_ / "nimbrel.log").string()), std::string::npos) << file.error();
}

TEST_F(LogFileTest, WritesCarryOnWhenTheDirectoryVanishes) {
  auto file = open_file();
  ASSERT_NE(file, nullptr);
  file->write("one\n");
  fs::remove_all(dir_);
  file->write(line_of(2'000'000));  // rotation fails: swallowed, nothing thrown
  fs::create_directories(dir_);
  file->write("three\n");  // the writer finds its way back to a file
  // Only "three" is in the recreated file: "one" vanished with the directory and the
  // 2,000,000-byte line was not written to the new file.
  EXPECT_EQ(testing::read_file(dir_ / "nimbrel.log"), "three\n");
}

}  // namespace
}  // namespace nimbrel::log
