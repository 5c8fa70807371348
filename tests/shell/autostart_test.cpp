/*
 * Tests XdgAutostart, which writes, detects and removes a desktop entry in a given autostart
 * folder. The helper exec_program reads the entry's Exec value back the way a session would. It
 * returns the program only when it is named alone, so each enable test can compare it with the
 * path it gave. run_command pipes desktop-file-validate so that an outside tool checks the written
 * entry too. Every folder lives under the SandboxedTest root().
 */
#include "shell/linux/autostart.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/sandbox.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status;
  std::string output;
};

CommandResult run_command(const std::string& command) {
  // "2>&1" folds stderr into the captured text, so messages the validator prints there are caught
  // by the empty-output check; the unique_ptr closes the pipe with pclose if the function leaves
  // early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) return {-1, "popen failed"};
  std::string out;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  // release() hands the pipe to this explicit pclose so its exit status is kept, and the deleter
  // does not close it a second time.
  const int status = ::pclose(pipe.release());
  return {status, out};
}

// Reads an Exec value back the way a desktop session does: first the string
// escapes of the file, then the quoting of the command line, then %%.
std::optional<std::string> exec_program(const std::string& entry) {
  // The key must follow a newline, so it cannot match on the first line, which is the group
  // header.
  const auto start = entry.find("\nExec=");
  if (start == std::string::npos) return std::nullopt;
  // If no newline follows, end is npos and substr takes the rest of the entry.
  const auto end = entry.find('\n', start + 1);
  const std::string raw = entry.substr(start + 6, end - start - 6);
  std::string value;
  // First pass: \s, \n and \t become a space, a newline and a tab, and any other escaped character
  // stands for itself, so "\\" gives one backslash; a lone backslash at the very end is kept as it
  // is.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      value += raw[i];
    }
  }
  std::string program;
  bool quoted = false;
  // Second pass over the unescaped text: a double quote toggles quoting, a backslash inside quotes
  // takes the next character literally, "%%" becomes "%", and an unquoted space means a second
  // argument. For example, "/opt/Lab Tools/nimbrel" must be written quoted to come back whole.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < value.size()) {
      program += value[++i];
    } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      program += '%';
      ++i;
    } else if (!quoted && c == ' ') {
      return std::nullopt;  // a second argument: the entry must start the program alone
    } else {
      program += c;
    }
  }
  // A quote left open is malformed and yields no program.
  if (quoted) return std::nullopt;
  return program;
}

class AutostartTest : public testing::SandboxedTest {};

TEST_F(AutostartTest, EnableWritesAValidEntryThatStartsTheProgramWithoutArguments) {
  // Each path carries a different hazard: a space, a percent sign, quotes with shell-like
  // characters and a backslash, and ; and & characters.
  const char* programs[] = {
      "/usr/bin/nimbrel",
      "/opt/Lab Tools/nimbrel",
      "/tmp/100%/nimbrel",
      "/tmp/odd \"name\" $HOME `x` \\ back/nimbrel",
      "/tmp/semi;colon&amp/nimbrel",
  };
  for (const char* program : programs) {
    XdgAutostart autostart(root() / "autostart", program);
    ASSERT_TRUE(autostart.enable().has_value()) << program;
    const auto path = root() / "autostart" / "com.quessel.nimbrel.desktop";
    ASSERT_EQ(autostart.entry_path(), path);
    const std::string entry = testing::read_file(path);
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName=Nimbrel\n"), std::string::npos);
    EXPECT_EQ(exec_program(entry), std::optional<std::string>(program)) << entry;
    const auto validate = run_command("desktop-file-validate '" + path.string() + "'");
    EXPECT_EQ(validate.status, 0) << program << "\n" << validate.output << entry;
    // A zero status alone would let printed messages pass; requiring empty output rejects any
    // message too.
    EXPECT_EQ(validate.output, "") << program;
  }
}

TEST_F(AutostartTest, EnableIsIdempotentAndDisableRemovesTheEntry) {
  XdgAutostart autostart(root() / "config" / "autostart", "/usr/bin/nimbrel");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  // Enabling over an existing entry must succeed as well.
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
  // Nothing but the entry is left behind (no temporary files).
  std::size_t files = 0;
  // Counting the folder's entries catches any temporary file left beside the entry after the
  // write.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root() / "config" / "autostart")) ++files;
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value()) << "disabling twice is no error";
}

TEST_F(AutostartTest, RefusesPathsAnExecKeyCannotCarry) {
  // A newline or tab cannot be carried in an Exec value, and an empty path names no program; each
  // must be refused before any file appears.
  for (const char* program : {"/tmp/line\nbreak/nimbrel", "/tmp/tab\there", ""}) {
    XdgAutostart autostart(root() / "autostart", program);
    EXPECT_FALSE(autostart.enable().has_value()) << program;
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
  }
}

TEST_F(AutostartTest, EnableFailsWhenTheFolderCannotBeCreated) {
  // A regular file at blocker makes creating blocker/autostart impossible, so enable must return
  // an error.
  write_file("blocker", "a file where the folder should be");
  XdgAutostart autostart(root() / "blocker" / "autostart", "/usr/bin/nimbrel");
  EXPECT_FALSE(autostart.enable().has_value());
}

TEST_F(AutostartTest, ForThisProgramUsesTheConfigHomeAndTheRunningExecutable) {
  // The expected path shows the folder resolved under the sandbox's home config, and the program
  // is checked against /proc/self/exe below.
  auto autostart = XdgAutostart::for_this_program();
  ASSERT_TRUE(autostart.has_value()) << autostart.error();
  EXPECT_EQ(autostart->entry_path(),
            root() / "home/.config/autostart/com.quessel.nimbrel.desktop");
  ASSERT_TRUE(autostart->enable().has_value());
  const auto exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(exec_program(testing::read_file(autostart->entry_path())),
            std::optional<std::string>(exe.string()));
}

}  // namespace
}  // namespace nimbrel
