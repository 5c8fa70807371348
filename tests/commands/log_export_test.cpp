// The log export, read back with Info-ZIP's own reader.

#include "commands/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <memory>

#include "commands/commands_fixture.h"
#include "support/unprivileged_files.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::CommandsTest;

// Runs a command line and gives what it printed.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

// The entries of an archive as "name method date time mode" lines, sorted.
std::vector<std::string> entries(const fs::path& archive) {
  // zipinfo's long listing: "-rw-r--r--  2.0 unx  12 tx defN 80-Jan-01 00:00 name".
  std::vector<std::string> out;
  std::istringstream lines(run("zipinfo -l -T '" + archive.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string mode, version, system, size, kind, compressed, method, stamp, name;
    if (!(fields >> mode >> version >> system >> size >> kind >> compressed >> method >> stamp >>
          name)) {
      continue;
    }
    if (mode.size() != 10) continue;
    // defN, defX, defF, defS: Deflate at one level or another.
    if (method.starts_with("def")) method = "deflate";
    out.push_back(name + " " + method + " " + stamp + " " + mode + " " + system);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LogExportTest : public CommandsTest {
 protected:
  fs::path log_dir() const { return app_paths().log_dir; }
  fs::path put_log(const std::string& name, std::string_view content) {
    return write_file(fs::relative(log_dir(), root()) / name, content);
  }
  fs::path dest() const { return root() / "export" / "logs.zip"; }
  void SetUp() override {
    CommandsTest::SetUp();
    fs::create_directories(dest().parent_path());
  }
};

TEST_F(LogExportTest, EveryLogFileGoesInUnderItsBareNameWithFixedDateAndMode) {
  put_log("nimbrel.log", std::string(100000, 'a'));
  put_log("nimbrel_2026-12-01_10-00-00.log", "rotated one\n");
  put_log("nimbrel_2026-12-02_10-00-00.log", "rotated two\n");
  put_log("notes.txt", "not a log, exported anyway\n");
  ::chmod(put_log("private.log", "mode 600 on disk\n").c_str(), 0600);
  fs::create_directories(log_dir() / "old");
  put_log("old/inner.log", "inside a subfolder\n");

  EXPECT_EQ(ok("export_logs", {{"dest", dest().string()}}), nullptr);
  const std::string stamp = "19800101.000000";
  EXPECT_EQ(entries(dest()), (std::vector<std::string>{
                                 "nimbrel.log deflate " + stamp + " -rw-r--r-- unx",
                                 "nimbrel_2026-12-01_10-00-00.log deflate " + stamp + " -rw-r--r-- unx",
                                 "nimbrel_2026-12-02_10-00-00.log deflate " + stamp + " -rw-r--r-- unx",
                                 "notes.txt deflate " + stamp + " -rw-r--r-- unx",
                                 "private.log deflate " + stamp + " -rw-r--r-- unx",
                             }));
  EXPECT_EQ(run("unzip -p '" + dest().string() + "' nimbrel_2026-12-02_10-00-00.log"),
            "rotated two\n");
  EXPECT_THAT(run("unzip -tq '" + dest().string() + "'"), HasSubstr("No errors"));
  EXPECT_THAT(run("unzip -zq '" + dest().string() + "'"), ::testing::IsEmpty()) << "no comment";
  EXPECT_TRUE(log_.contains("DEBUG cmd export_logs -> " + dest().string()));
  EXPECT_TRUE(log_.contains("INFO logs exported to " + dest().string()));
}

TEST_F(LogExportTest, ALinkCountsAsWhatItLeadsToAndAWrongNameIsLeftOut) {
  const auto target = write_file("elsewhere/real.log", "followed\n");
  fs::create_directories(log_dir());
  fs::create_symlink(target, log_dir() / "linked.log");
  fs::create_symlink(root() / "missing", log_dir() / "dangling.log");
  fs::create_directory_symlink(root(), log_dir() / "dir-link");
  put_log("bad\xff" "name.log", "not UTF-8\n");
  ::mkfifo((log_dir() / "pipe.log").c_str(), 0644);
  put_log("nimbrel.log", "current\n");

  EXPECT_EQ(ok("export_logs", {{"dest", dest().string()}}), nullptr);
  auto names = entries(dest());
  for (auto& line : names) line = line.substr(0, line.find(' '));
  EXPECT_EQ(names, (std::vector<std::string>{"linked.log", "nimbrel.log"}));
  EXPECT_EQ(run("unzip -p '" + dest().string() + "' linked.log"), "followed\n");
}

TEST_F(LogExportTest, NothingToExportRemovesTheDestination) {
  write_file(fs::relative(dest(), root()), "an older file the export replaces");
  // No log directory at all.
  EXPECT_EQ(error("export_logs", {{"dest", dest().string()}}), "No logs to export yet.");
  EXPECT_FALSE(fs::exists(dest()));
  // A directory with nothing the export can take.
  fs::create_directories(log_dir() / "sub");
  EXPECT_EQ(error("export_logs", {{"dest", dest().string()}}), "No logs to export yet.");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(log_.count("WARN log export failed: No logs to export yet."), 2u);
}

TEST_F(LogExportTest, ADestinationThatCannotBeCreatedFailsWithTheSystemsText) {
  put_log("nimbrel.log", "x\n");
  const auto missing = root() / "nowhere" / "logs.zip";
  EXPECT_EQ(error("export_logs", {{"dest", missing.string()}}),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_TRUE(log_.contains("WARN log export failed: No such file or directory (os error 2)"));
}

TEST_F(LogExportTest, ADestinationInsideTheLogFolderIsNotCopiedIntoItself) {
  put_log("nimbrel.log", "x\n");
  const auto inside = log_dir() / "support.zip";
  EXPECT_EQ(ok("export_logs", {{"dest", inside.string()}}), nullptr);
  auto names = entries(inside);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::StartsWith("nimbrel.log "));
}

TEST_F(LogExportTest, AFileOfFourGibibytesIsRefusedWithoutZip64) {
  const auto big = put_log("huge.log", "");
  // Sparse: the size is what counts, nothing is read.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kZipFileLimit)), 0);
  const std::string text = error("export_logs", {{"dest", dest().string()}});
  EXPECT_EQ(text, "huge.log is 4 GiB or larger, which an archive without ZIP64 cannot hold");
  EXPECT_TRUE(log_.contains("WARN log export failed: " + text));
}

TEST_F(LogExportTest, AnUnreadableFileIsLeftOutAndAnUnwritableFolderFails) {
  put_log("nimbrel.log", "x\n");
  ::chmod(put_log("locked.log", "secret\n").c_str(), 0);
  const auto locked_folder = root() / "read-only";
  fs::create_directories(locked_folder);
  ::chmod(locked_folder.c_str(), 0555);
  testing::UnprivilegedFiles as_a_user;  // root would read and write anyway
  EXPECT_EQ(ok("export_logs", {{"dest", dest().string()}}), nullptr);
  auto names = entries(dest());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::StartsWith("nimbrel.log "));
  EXPECT_EQ(error("export_logs", {{"dest", (locked_folder / "logs.zip").string()}}),
            "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(locked_folder));
}

}  // namespace
}  // namespace nimbrel
