// export_csv, log_message and test_notification.

#include "commands/page_service_commands.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "commands/commands_fixture.h"
#include "core/file_descriptor.h"
#include "support/unprivileged_files.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::CommandsTest;
using testing::Shown;

TEST_F(CommandsTest, ExportCsvReplacesTheWholeFileWithTheTextsBytes) {
  // The existing 5000-byte file is longer than the CSV text, so reading back exactly the text
  // shows the old tail was cut off.
  const auto dest = write_file("out/samples.csv", std::string(5000, 'x'));
  // Mixed CRLF, LF and a bare CR, plus non-ASCII characters, show the bytes are written unchanged.
  const std::string csv = "Sample,Wert\r\nA—1,\"2,5\"\nÄ\r";
  EXPECT_EQ(ok("export_csv", {{"dest", dest.string()}, {"csv", csv}}), nullptr);
  EXPECT_EQ(testing::read_file(dest), csv) << "no BOM, no line-end change, no old tail";
  EXPECT_TRUE(log_.contains("DEBUG cmd export_csv -> " + dest.string()));
  EXPECT_TRUE(log_.contains("INFO csv exported to " + dest.string()));
}

TEST_F(CommandsTest, ExportCsvFailuresCarryTheSystemsTextAndCode) {
  const auto missing = root() / "no-such-folder" / "x.csv";
  EXPECT_EQ(error("export_csv", {{"dest", missing.string()}, {"csv", "a"}}),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path())) << "no folder is created";
  // root() is a directory, which gives EISDIR with its errno in the text.
  EXPECT_EQ(error("export_csv", {{"dest", root().string()}, {"csv", "a"}}),
            "Is a directory (os error 21)");
  const auto locked_folder = root() / "read-only";
  std::filesystem::create_directories(locked_folder);
  ::chmod(locked_folder.c_str(), 0555);
  {
    // Only inside this scope does the read-only folder refuse the write; outside it, the folder's
    // emptiness is checked.
    testing::UnprivilegedFiles as_a_user;
    EXPECT_EQ(error("export_csv", {{"dest", (locked_folder / "x.csv").string()}, {"csv", "a"}}),
              "Permission denied (os error 13)");
  }
  EXPECT_TRUE(std::filesystem::is_empty(locked_folder));
  EXPECT_EQ(log_.count_starting_with("INFO csv exported"), 0u);
}

// A FIFO is refused without blocking, a directory fails with EISDIR, and only the new regular file
// receives the text.
TEST_F(CommandsTest, ExportCsvWritesOnlyToARegularFileAndNeverWaits) {
  namespace fs = std::filesystem;
  fs::create_directories(root() / "out");
  // Nothing ever reads from the FIFO: a command that opened it for writing
  // would wait for a reader, and only a failed test attaches one.
  const auto fifo = root() / "out" / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Declared outside the loop so that a reader opened by the callback stays open after the call
  // returns.
  FileDescriptor reader;
  const auto folder = root() / "out" / "folder.csv";
  fs::create_directories(folder);
  const auto fresh = root() / "out" / "fresh.csv";

  struct Case {
    const char* what;
    fs::path dest;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {"a FIFO", fifo, fifo.string() + " is not a regular file; choose another file"},
      {"a directory", folder, "Is a directory (os error 21)"},
      {"a new file", fresh, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = call_within(std::chrono::seconds(10), "export_csv",
                             {{"dest", c.dest.string()}, {"csv", "Sample ID,S1\n"}}, [&] {
                               // A non-blocking reader lets a writer stuck on the FIFO finish its
                               // open, so a failed case ends instead of hanging.
                               reader = FileDescriptor(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
                             });
    ASSERT_TRUE(reply.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(reply->has_value()) << reply->error();
      EXPECT_EQ(testing::read_file(c.dest), "Sample ID,S1\n");
      EXPECT_TRUE(log_.contains("INFO csv exported to " + c.dest.string()));
    } else {
      ASSERT_FALSE(reply->has_value());
      EXPECT_EQ(reply->error(), c.error);
      EXPECT_FALSE(log_.contains("INFO csv exported to " + c.dest.string()));
    }
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(CommandsTest, LogMessageChoosesTheLevelByTheWholeWordOnly) {
  testing::LogCapture webview(log::target::kWebview);
  struct Case {
    const char* level;
    const char* message;
    const char* line;
  };
  // Only the exact lowercase words "warn" and "error" change the level. "WARN", "warning", "debug"
  // and an empty level all fall back to INFO. The message, newline included, passes through
  // unchanged.
  const Case cases[] = {
      {"warn", "w", "WARN w"},     {"error", "e", "ERROR e"},     {"WARN", "x", "INFO x"},
      {"warning", "y", "INFO y"},  {"debug", "z", "INFO z"},      {"", "", "INFO "},
      {"info", "[ui] a\nb", "INFO [ui] a\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok("log_message", {{"level", c.level}, {"message", c.message}}), nullptr);
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.emplace_back(c.line);
  EXPECT_EQ(webview.lines(), expected);
  // Lines go only to the webview target; the test expects no line on the ordinary log capture at
  // all.
  EXPECT_TRUE(log_.lines().empty()) << "log_message writes no entry line";
}

TEST_F(CommandsTest, TestNotificationGoesThroughTheNotifierAndRepliesItsFailure) {
  EXPECT_EQ(ok("test_notification"), nullptr);
  // The fake notifier records each title and body it is asked to show.
  EXPECT_EQ(notifier_.shown(),
            (std::vector<Shown>{{"Nimbrel", "Test notification \u2014 alerts are working."}}));
  // Once told to fail, the notifier's error text becomes the command's reply. Both calls still
  // write the debug entry line.
  notifier_.fail(true);
  EXPECT_EQ(error("test_notification"), "no notification server");
  EXPECT_EQ(log_.count("DEBUG cmd test_notification"), 2u);
}

}  // namespace
}  // namespace nimbrel
