/*
 * Exercises the log facility, which sends each record to an injected standard-output writer and to
 * a rotating file in the sandboxed log directory, and the global slot that the free
 * info/debug/error/warn functions write through. The fixture pins the clock to kT0, so every
 * expected line can be rebuilt with format_line. TearDown sets the debug flag back to true and
 * clears the global facility, so no test carries its state into the next. The tests cover the file
 * filter, per-target caps on both outputs, whole lines under concurrent writers across one
 * rotation, the fallback before init, and a failed init_logging that keeps the facility already
 * installed.
 */
#include "core/log_facility.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_file.h"
#include "core/log_setup.h"
#include "core/log_test_time.h"
#include "support/sandbox.h"

namespace nimbrel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::kT0;

// Splits on newlines and puts a newline back on each piece, so the pieces compare directly with
// format_line output; a final piece without a newline gains one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// Formats at kT0, the instant the fixture's clock returns, so it reproduces exactly what the
// facility writes.
std::string line(std::string_view target, Level level, std::string_view message) {
  return format_line(kT0, target, level, message);
}

class LogFacilityTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    // The directory is not created here; the before-init and init tests rely on it still being
    // absent.
    dir_ = app_paths().log_dir;
  }
  void TearDown() override {
    // The debug flag and the global facility are process-wide, so they are reset here or they
    // would leak into later tests.
    set_debug_logging(true);
    set_log_facility(nullptr);
    SandboxedTest::TearDown();
  }

  // Standard output goes to stdout_ instead of file descriptor 1.
  LogOptions options() {
    LogOptions o;
    o.clock = [] { return kT0; };
    // The lambda captures this, so stdout_ is valid only while the fixture lives; TearDown clears
    // any global facility that holds the lambda.
    o.stdout_writer = [this](std::string_view text) { stdout_.append(text); };
    return o;
  }

  std::shared_ptr<LogFacility> open_facility(LogOptions o) {
    auto facility = LogFacility::open(dir_, std::move(o));
    EXPECT_TRUE(facility.has_value()) << facility.error();
    // Records the open error and returns null, so callers can ASSERT_NE and stop there.
    return facility ? *facility : nullptr;
  }

  std::string file_text() const { return testing::read_file(dir_ / "nimbrel.log"); }

  fs::path dir_;
  std::string stdout_;  // guarded by the facility's stdout lock
};

TEST_F(LogFacilityTest, DebugFlagDecidesWhatReachesTheFileNotStandardOutput) {
  auto facility = open_facility(options());
  ASSERT_NE(facility, nullptr);
  set_debug_logging(true);
  facility->write(Level::Info, target::kLib, "Nimbrel 1.5.0 starting");
  // With the flag off, the Debug, Error and Info records below still reach standard output but
  // none reaches the file; the flag gates the file as a whole, not only debug records.
  set_debug_logging(false);
  facility->write(Level::Debug, target::kLib, "config: hub_url=");
  facility->write(Level::Error, target::kUploader, "uploader: disk full");
  facility->write(Level::Info, target::kWebview, "page loaded");

  EXPECT_EQ(file_text(), line(target::kLib, Level::Info, "Nimbrel 1.5.0 starting"));
  EXPECT_EQ(stdout_, line(target::kLib, Level::Info, "Nimbrel 1.5.0 starting") +
                         line(target::kLib, Level::Debug, "config: hub_url=") +
                         line(target::kUploader, Level::Error, "uploader: disk full") +
                         line(target::kWebview, Level::Info, "page loaded"));

  // Turning the flag back on lets the very next record into the file, with no reopen.
  set_debug_logging(true);
  facility->write(Level::Warn, target::kEvents, "event stream: reset");
  EXPECT_EQ(split_lines(file_text()).back(),
            line(target::kEvents, Level::Warn, "event stream: reset"));
}

TEST_F(LogFacilityTest, FileFilterIsTheFlagAndIgnoresTheRecord) {
  const Record records[] = {{Level::Error, target::kLib, "x"},
                            {Level::Trace, target::kWebview, ""},
                            {Level::Debug, target::kHttpClient, "y"}};
  for (bool flag : {false, true}) {
    set_debug_logging(flag);
    // The result equals the flag for every record, whatever its level or target, and even for an
    // empty message.
    for (const auto& r : records) EXPECT_EQ(log_file_filter(r), flag);
  }
}

TEST_F(LogFacilityTest, CappedTargetsLoseDebugInBothOutputs) {
  auto facility = open_facility(options());
  ASSERT_NE(facility, nullptr);
  // kHttpClient and kTls below Info and any libsecret:: sub-target are capped; the program's own
  // kUploader target is not, so its Debug line survives.
  facility->write(Level::Debug, target::kHttpClient, "dropped");
  facility->write(Level::Trace, target::kTls, "dropped");
  facility->write(Level::Debug, "libsecret::item", "dropped");
  facility->write(Level::Info, target::kHttpClient, "kept");
  facility->write(Level::Debug, target::kUploader, "kept too");

  const std::string expected = line(target::kHttpClient, Level::Info, "kept") +
                               line(target::kUploader, Level::Debug, "kept too");
  // The caps act before the records are split between the outputs, so both get the same two lines.
  EXPECT_EQ(stdout_, expected);
  EXPECT_EQ(file_text(), expected);
}

TEST_F(LogFacilityTest, ConcurrentWritersLeaveWholeLinesAcrossRotation) {
  auto facility = open_facility(options());
  ASSERT_NE(facility, nullptr);
  // 6 threads × 400 lines of about 1,060 bytes each is roughly 2.5 MB against the 2,000,000-byte
  // maximum, so exactly one rotation happens.
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  // Long enough that the lines pass the maximum file size once.
  const std::string padding(1000, '.');
  {
    // The jthreads join when this block ends, so every write is done before the files are read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          facility->write(Level::Info, target::kScanner, fmt::format("{} {} {}", t, i, padding));
        }
      });
    }
  }
  // Order across threads is not fixed, so lines are compared as multisets; a torn or interleaved
  // line would appear as one missing entry and one extra entry.
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert(line(target::kScanner, Level::Info, fmt::format("{} {} {}", t, i, padding)));
    }
  }
  std::multiset<std::string> in_files;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    const std::string text = testing::read_file(e.path());
    // Each file, the rotated one included, stays within the maximum.
    EXPECT_LE(text.size(), kMaxLogFileSize);
    for (auto& l : split_lines(text)) in_files.insert(std::move(l));
  }
  // The live nimbrel.log plus the one rotated file.
  EXPECT_EQ(files, 2);
  EXPECT_EQ(in_files, expected);
  const auto out = split_lines(stdout_);
  // Standard output also gets every line whole, in some order.
  EXPECT_EQ(std::multiset<std::string>(out.begin(), out.end()), expected);
}

TEST_F(LogFacilityTest, RecordOperationsGoToTheCurrentFacility) {
  // Built from options alone, with no directory; set_log_facility makes it the target of the free
  // functions.
  auto facility = std::make_shared<LogFacility>(options());
  set_log_facility(facility);
  info(target::kUploader, "uploaded {} of {}", 1, 2);
  // kHttp2 at Debug is capped, so this line never shows.
  debug(target::kHttp2, "dropped {}", 0);
  error(target::kLib, "{}", "db locked");
  set_log_facility(nullptr);
  warn(target::kLib, "after the swap");  // goes to the default facility
  // Only the two records written while this facility was installed appear; the warn after the swap
  // does not.
  EXPECT_EQ(stdout_, line(target::kUploader, Level::Info, "uploaded 1 of 2") +
                         line(target::kLib, Level::Error, "db locked"));
}

TEST_F(LogFacilityTest, BeforeInitRecordsGoToStandardOutputInTheSameFormat) {
  // Capture file descriptor 1 itself: the default facility writes there.
  const fs::path captured = root() / "stdout.txt";
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Flushes stdio's buffer first, so nothing pending from earlier lands in the capture file.
  std::fflush(stdout);
  // Keeps a copy of the real descriptor 1 so it can be restored after the capture.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDOUT_FILENO);
  set_log_facility(nullptr);
  info(target::kLib, "before init {}", 42);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);

  const std::string text = testing::read_file(captured);
  // The default facility uses the real clock, so only the length is compared (the stamp has a
  // fixed width), along with the tail and the bracket after the 10-character date.
  ASSERT_EQ(text.size(), line(target::kLib, Level::Info, "before init 42").size()) << text;
  EXPECT_TRUE(text.ends_with("][nimbrel_lib][INFO] before init 42\n")) << text;
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text.substr(11, 2), "][");
  // Logging before init never creates the log directory.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(LogFacilityTest, InitLoggingCreatesTheDirectoryAndInstallsTheFile) {
  // Even the parent of the log directory is absent, so init_logging has to create the whole chain.
  ASSERT_FALSE(fs::exists(dir_.parent_path()));
  auto result = init_logging(dir_);
  ASSERT_TRUE(result.has_value()) << result.error();
  info(target::kLib, "Nimbrel 1.5.0 starting");
  set_log_facility(nullptr);
  // After the facility is cleared, this record goes only to standard output, so the file keeps a
  // single line.
  info(target::kLib, "not in the file");
  const std::string text = file_text();
  EXPECT_TRUE(text.ends_with("][nimbrel_lib][INFO] Nimbrel 1.5.0 starting\n")) << text;
  EXPECT_EQ(split_lines(text).size(), 1u);
}

TEST_F(LogFacilityTest, InitLoggingFailsAndChangesNothingWhenTheFileCannotBeHad) {
  const struct {
    const char* name;
    fs::path blocker;  // a directory where the file should be, or a file where a directory
    bool blocker_is_dir;
  } cases[] = {
      {"directory cannot be created", root() / "blocked", false},
      {"file cannot be opened", root() / "blocked/nimbrel.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases: the first case leaves a file at this path and the second needs a
    // directory there.
    fs::remove_all(root() / "blocked");
    if (c.blocker_is_dir) {
      // A directory named nimbrel.log makes the file open fail.
      fs::create_directories(c.blocker);
    } else {
      // A regular file where the log directory should be makes directory creation fail.
      write_file(c.blocker, "a file, not a directory");
    }
    // Installs a capturing facility so the test can see that it still receives records after the
    // failed init.
    set_log_facility(std::make_shared<LogFacility>(options()));
    stdout_.clear();
    auto result = init_logging(root() / "blocked");
    ASSERT_FALSE(result.has_value());
    // The error text names the directory that was asked for.
    EXPECT_NE(result.error().find((root() / "blocked").string()), std::string::npos)
        << result.error();
    info(target::kLib, "still here");
    // One line of the expected length reached stdout_, so the failed init left this facility in
    // place.
    EXPECT_EQ(stdout_.size(), line(target::kLib, Level::Info, "still here").size());
  }
}

}  // namespace
}  // namespace nimbrel::log
