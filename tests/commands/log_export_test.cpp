// The log export, read back with Info-ZIP's own reader.

#include "commands/log_export.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/commands_fixture.h"
#include "core/file_descriptor.h"
#include "core/log_facility.h"
#include "support/unprivileged_files.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::CommandsTest;

// Runs a command line and gives what it printed.
std::string run(const std::string& command) {
  // popen captures only standard output; a command that needs its errors read adds 2>&1 itself.
  // The exit status is not looked at.
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  // If the shell cannot be started, the caller sees empty output.
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

// The entries of an archive as "name method date time mode" lines, sorted.
std::vector<std::string> entries(const fs::path& archive) {
  // zipinfo's long listing: "-rw-r--r--  2.0 unx  12 tx defN 80-Jan-01 00:00 name".
  std::vector<std::string> out;
  // -T prints the modification time as one field of digits and a dot, so each entry line splits
  // into exactly nine whitespace-separated fields.
  std::istringstream lines(run("zipinfo -l -T '" + archive.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string mode, version, system, size, kind, compressed, method, stamp, name;
    // The header and trailer lines do not yield nine fields and are skipped.
    if (!(fields >> mode >> version >> system >> size >> kind >> compressed >> method >> stamp >>
          name)) {
      continue;
    }
    // A ten-character permission string tells entry lines apart from summary lines that happen to
    // have nine words.
    if (mode.size() != 10) continue;
    // defN, defX, defF, defS: Deflate at one level or another.
    if (method.starts_with("def")) method = "deflate";
    // The name goes first, so sorting the lines sorts the entries by name.
    out.push_back(name + " " + method + " " + stamp + " " + mode + " " + system);
  }
  // The archive's own entry order is thrown away, because the export follows the directory
  // listing's order, which is not fixed.
  std::sort(out.begin(), out.end());
  return out;
}

class LogExportTest : public CommandsTest {
 protected:
  fs::path log_dir() const { return app_paths().log_dir; }
  fs::path put_log(const std::string& name, std::string_view content) {
    // write_file takes paths relative to root(), so the log directory is made relative to it
    // first.
    return write_file(fs::relative(log_dir(), root()) / name, content);
  }
  fs::path dest() const { return root() / "export" / "logs.zip"; }
  void SetUp() override {
    CommandsTest::SetUp();
    // Creates the export folder so that dest() has an existing parent; tests that want a missing
    // parent use another path.
    fs::create_directories(dest().parent_path());
  }

  // The names in the archive, sorted.
  std::vector<std::string> names(const fs::path& archive) {
    auto lines = entries(archive);
    // Each line starts with the entry name, so everything before the first space is the name.
    for (auto& line : lines) line = line.substr(0, line.find(' '));
    return lines;
  }

  // The log facility writing into the log directory, as in the running
  // program (every record goes to the file).
  std::shared_ptr<log::LogFacility> start_logging() {
    // Standard output is thrown away and the file filter accepts every record, so each write lands
    // in the log directory's current file.
    log::LogOptions options;
    options.stdout_writer = [](std::string_view) {};
    options.file_filter = [](const log::Record&) { return true; };
    auto facility = log::LogFacility::open(log_dir(), std::move(options));
    EXPECT_TRUE(facility.has_value()) << facility.error();
    // On failure the EXPECT above has already recorded it, and callers get a null pointer to
    // assert on.
    return facility.value_or(nullptr);
  }

  // Every file of the log directory with its content.
  std::map<std::string, std::string> log_files() const {
    // Keyed by file name, so two snapshots compare equal whatever order the directory listing
    // gives. The iterator does not descend into subfolders.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(log_dir())) {
      files[entry.path().filename().string()] = testing::read_file(entry.path());
    }
    return files;
  }
};

// A FIFO nothing reads from. A command that opened it for writing would wait
// for a reader; attach_reader() is that reader, for a test that has already
// failed to end.
class Fifo {
 public:
  explicit Fifo(fs::path path) : path_(std::move(path)) {
    // A test that cannot create the FIFO fails here instead of later on a missing path.
    EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0) << path_;
  }
  const fs::path& path() const { return path_; }
  // O_NONBLOCK lets this open return at once even though no writer is present; once a reader
  // exists, a writer stuck opening the FIFO can go on.
  void attach_reader() { reader_ = FileDescriptor(::open(path_.c_str(), O_RDONLY | O_NONBLOCK)); }

 private:
  fs::path path_;
  FileDescriptor reader_;
};

// The longest a test waits for export_logs to reply. The callback handed to call_within attaches
// the FIFO reader so that a command stuck on the FIFO can still finish.
constexpr auto kAnswerBound = std::chrono::seconds(10);

// Only regular files directly in the log folder are exported, including a non-.log one, under
// their bare names with one fixed stamp and mode, whatever their on-disk mode and time. The
// subfolder and its file are left out.
TEST_F(LogExportTest, EveryLogFileGoesInUnderItsBareNameWithFixedDateAndMode) {
  // A 100000-byte run of one letter, large enough that compression is applied.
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
  // unzip -t checks every entry's CRC, and -z prints the archive comment, so empty -z output means
  // no comment was written.
  EXPECT_THAT(run("unzip -tq '" + dest().string() + "'"), HasSubstr("No errors"));
  EXPECT_THAT(run("unzip -zq '" + dest().string() + "'"), ::testing::IsEmpty()) << "no comment";
  EXPECT_TRUE(log_.contains("DEBUG cmd export_logs -> " + dest().string()));
  EXPECT_TRUE(log_.contains("INFO logs exported to " + dest().string()));
}

// A link to a regular file is exported under the link's name with the target's content. A dangling
// link, a link to a directory, a name with a byte that is not valid UTF-8 and a FIFO are all left
// out.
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

// A leftover file at the destination is removed in both empty cases: no log folder at all, and a
// log folder holding only a subfolder. Each case logs one warning, which makes two in total.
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
  // The reply is the system's message with its errno in parentheses, and the missing parent folder
  // is not created.
  EXPECT_EQ(error("export_logs", {{"dest", missing.string()}}),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_TRUE(log_.contains("WARN log export failed: No such file or directory (os error 2)"));
}

// The archive is written inside the log folder yet holds only nimbrel.log, so the archive being
// written is never read into itself.
TEST_F(LogExportTest, ADestinationInsideTheLogFolderIsNotCopiedIntoItself) {
  put_log("nimbrel.log", "x\n");
  const auto inside = log_dir() / "support.zip";
  EXPECT_EQ(ok("export_logs", {{"dest", inside.string()}}), nullptr);
  auto names = entries(inside);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::StartsWith("nimbrel.log "));
}

// A sparse file the size of kZipFileLimit is refused. Any entries written before it stay in an
// archive that unzip still accepts.
TEST_F(LogExportTest, AFileOfFourGibibytesIsRefusedWithoutZip64AndTheArchiveSoFarStays) {
  put_log("a.log", "first\n");
  put_log("b.log", "second\n");
  put_log("c.log", "third\n");
  const auto big = put_log("huge.log", "");
  // Sparse: the size is what counts, nothing is read.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kZipFileLimit)), 0);
  // The export takes the files in the order the listing gives them.
  std::vector<std::string> before_big;
  // The directory listing order is not fixed, so the test works out which files the export reached
  // before huge.log.
  for (const auto& entry : fs::directory_iterator(log_dir())) {
    if (entry.path().filename() == "huge.log") break;
    before_big.push_back(entry.path().filename().string());
  }
  std::sort(before_big.begin(), before_big.end());

  const std::string text = error("export_logs", {{"dest", dest().string()}});
  EXPECT_EQ(text, "huge.log is 4 GiB or larger, which an archive without ZIP64 cannot hold");
  EXPECT_TRUE(log_.contains("WARN log export failed: " + text));
  ASSERT_TRUE(fs::exists(dest())) << "the archive as far as it was written stays";
  EXPECT_EQ(names(dest()), before_big);
  EXPECT_THAT(run("unzip -tq '" + dest().string() + "' 2>&1"),
              before_big.empty() ? HasSubstr("zipfile is empty") : HasSubstr("No errors"));

  // Listed first, or alone: an archive without entries stays.
  for (const char* name : {"a.log", "b.log", "c.log"}) fs::remove(log_dir() / name);
  // With huge.log alone, the archive is still left in place with zero entries.
  EXPECT_EQ(error("export_logs", {{"dest", dest().string()}}), text);
  ASSERT_TRUE(fs::exists(dest()));
  const std::string listing = run("zipinfo '" + dest().string() + "' 2>&1");
  EXPECT_THAT(listing, HasSubstr("number of entries: 0"));
  EXPECT_THAT(listing, HasSubstr("Empty zipfile."));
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
  // The read-only folder refuses the create with the system's EACCES text, and nothing is left
  // inside it.
  EXPECT_EQ(error("export_logs", {{"dest", (locked_folder / "logs.zip").string()}}),
            "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(locked_folder));
}

// The export must refuse to write into the running log, a rotated log or a link to the running
// log, must refuse a FIFO without blocking, and must fail on a directory. After each case the log
// files stay byte-for-byte unchanged and the facility keeps appending to the same file.
TEST_F(LogExportTest, TheLogFilesAreNeverTheDestinationAndNothingWaitsForAReader) {
  auto facility = start_logging();
  ASSERT_TRUE(facility);
  facility->write(log::Level::Info, log::target::kLib, "a line before the exports");
  const auto running = log_dir() / "nimbrel.log";
  const auto rotated = put_log("nimbrel_2026-12-01_10-00-00.log", "rotated earlier\n");
  const auto link = root() / "export" / "current.zip";
  fs::create_symlink(running, link);
  Fifo fifo(root() / "export" / "pipe.zip");
  const auto folder = root() / "export" / "folder.zip";
  fs::create_directories(folder);
  const auto fresh = root() / "export" / "fresh.zip";

  struct Case {
    const char* what;
    fs::path dest;
    std::string error;  // empty: the export succeeds
  };
  const auto log_file = [](const fs::path& p) {
    return p.string() + " is a log file of Nimbrel; choose another file";
  };
  const Case cases[] = {
      {"the running log", running, log_file(running)},
      {"a rotated log file", rotated, log_file(rotated)},
      {"a link to the running log", link, log_file(link)},
      {"a FIFO", fifo.path(), fifo.path().string() + " is not a regular file; choose another file"},
      {"a directory", folder, "Is a directory (os error 21)"},
      {"a new file", fresh, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A snapshot taken before each case, compared after it, catches a log file that was truncated,
    // replaced or added to.
    const auto logs_before = log_files();
    auto reply = call_within(kAnswerBound, "export_logs", {{"dest", c.dest.string()}},
                             [&] { fifo.attach_reader(); });
    // A reply must arrive within kAnswerBound. The inner expected holds success or the error text.
    ASSERT_TRUE(reply.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(reply->has_value()) << reply->error();
      EXPECT_EQ(names(c.dest),
                (std::vector<std::string>{"nimbrel.log", "nimbrel_2026-12-01_10-00-00.log"}));
    } else {
      ASSERT_FALSE(reply->has_value());
      EXPECT_EQ(reply->error(), c.error);
      EXPECT_TRUE(log_.contains("WARN log export failed: " + c.error));
    }
    EXPECT_EQ(log_files(), logs_before) << "no log file is emptied, replaced or added to";

    // The log goes on in the same file.
    const std::string line = std::string("still logging after ") + c.what;
    facility->write(log::Level::Info, log::target::kLib, line);
    const std::string now = testing::read_file(running);
    // The earlier content must still be the prefix, which shows the file was neither truncated nor
    // replaced.
    EXPECT_TRUE(now.starts_with(logs_before.at("nimbrel.log")));
    EXPECT_TRUE(now.ends_with(line + "\n")) << now;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(fifo.path()).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_empty(folder));
}

// The link leads to /proc/self/mem, which opens as a regular file but fails on read. The export
// leaves that entry out and still produces a valid archive of the other two files.
TEST_F(LogExportTest, AFileThatFailsToReadIsLeftOutAndTheOthersAreExported) {
  put_log("nimbrel.log", "current\n");
  put_log("nimbrel_2026-12-01_10-00-00.log", "rotated\n");
  // Opens as a regular file; reading it fails with an I/O error.
  fs::create_symlink("/proc/self/mem", log_dir() / "memory.log");

  EXPECT_EQ(ok("export_logs", {{"dest", dest().string()}}), nullptr);
  EXPECT_EQ(names(dest()),
            (std::vector<std::string>{"nimbrel.log", "nimbrel_2026-12-01_10-00-00.log"}));
  EXPECT_EQ(run("unzip -p '" + dest().string() + "' nimbrel.log"), "current\n");
  EXPECT_EQ(run("unzip -p '" + dest().string() + "' nimbrel_2026-12-01_10-00-00.log"), "rotated\n");
  EXPECT_THAT(run("unzip -tq '" + dest().string() + "'"), HasSubstr("No errors"));
}

// Lowers the soft limit on open descriptors while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    // set() reports whether the lowering took effect, so a test can stop before trusting it.
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Copying is deleted so the saved limit is restored exactly once.
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// The descriptor limit that leaves exactly `room` descriptors free: new
// descriptors take the lowest free numbers, so the free numbers below the
// limit are what is left.
rlim_t limit_leaving(int room) {
  // The numbers currently open are read from /proc/self/fd.
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int number = 0;
  // Counts free numbers upward from 0 and stops on the room-th one. For example, with 0, 1, 2, 3
  // and 5 open and room 2, the free number 4 counts 1 and the free number 6 counts 2, so the loop
  // stops at 6 and the limit is 7. That leaves exactly 4 and 6 usable.
  for (int free = 0;; ++number) {
    if (!open.contains(number) && ++free == room) break;
  }
  return static_cast<rlim_t>(number + 1);
}

// Sixty files with fewer free descriptors than files can only all be exported if each log file is
// closed before the next is opened.
TEST_F(LogExportTest, ManyLogFilesAreAllExportedWithAFewDescriptors) {
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    // The minutes field is padded to two digits, so "00" through "59" sort in numeric order.
    const std::string name = fmt::format("nimbrel_2026-12-01_10-{:02}-00.log", i);
    put_log(name, fmt::format("rotated file {}\n", i));
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());

  std::expected<void, std::string> exported;
  {
    // The export needs the listing, the destination, its scratch file and
    // one log file at a time; two more to spare.
    DescriptorLimit limit(limit_leaving(6));
    ASSERT_TRUE(limit.set());
    // zip_logs is called directly inside the scope, so the limit is back in place before unzip is
    // started through popen below.
    exported = zip_logs(app(), dest().string());
  }
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_EQ(names(dest()), expected);
  EXPECT_EQ(run("unzip -p '" + dest().string() + "' nimbrel_2026-12-01_10-59-00.log"),
            "rotated file 59\n");
  EXPECT_THAT(run("unzip -tq '" + dest().string() + "'"), HasSubstr("No errors"));
}

}  // namespace
}  // namespace nimbrel
