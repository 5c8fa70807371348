/*
 * Runs setup() against a sandboxed App with fake credentials, a fake login item and a recording
 * sink. A log facility captures its stdout lines. Each test first arranges config.json, the
 * database or the fake tray builder, then calls run_setup. It then checks what start-up left: the
 * database file, the scan reset state, the worker threads, the tray count, the login item calls,
 * and the log text in the file and on stdout.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/app.h"
#include "core/log.h"
#include "core/log_facility.h"
#include "core/log_setup.h"
#include "platform/credential_store.h"
#include "platform/login_item.h"
#include "store/db.h"
#include "support/recording_sink.h"
#include "support/fake_desktop.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeLoginItem;

// Credential store double: read returns the set token, or a NoStorageAccess error when fail is
// set; write always succeeds and remove always reports that nothing was removed.
class FakeCredentials final : public CredentialStore {
 public:
  std::optional<std::string> token;
  bool fail = false;
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view,
                                                                  std::string_view) override {
    if (fail) return std::unexpected(CredentialError{CredentialError::Kind::NoStorageAccess, "locked", 0, ""});
    return token;
  }
  std::expected<void, CredentialError> write(std::string_view, std::string_view,
                                             std::string_view) override {
    return {};
  }
  std::expected<bool, CredentialError> remove(std::string_view, std::string_view) override {
    return false;
  }
};

class SetupTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    set_debug_logging(true);
    log::LogOptions options;
    // Lines may come from the worker threads as well as the test thread, so appends and
    // stdout_text both take stdout_mutex_.
    options.stdout_writer = [this](std::string_view line) {
      std::lock_guard lock(stdout_mutex_);
      stdout_ += line;
    };
    auto facility = log::LogFacility::open(app_paths().log_dir, std::move(options));
    ASSERT_TRUE(facility.has_value()) << facility.error();
    // The facility is installed before the App is built and setup runs, so their records reach it.
    log::set_log_facility(std::move(*facility));
    // The App holds pointers to the fakes, which are members declared before app_ and so outlive
    // it.
    app_.emplace(app_paths(), sink_,
                 PlatformServices{.credentials = &credentials_, .login_item = &login_});
  }
  void TearDown() override {
    workers_.reset();  // stops and joins the workers before the App goes
    app_.reset();
    log::set_log_facility(nullptr);
    set_debug_logging(true);
    SandboxedTest::TearDown();
  }

  std::expected<void, std::string> run_setup() {
    // Each run gets a fresh Workers; the tray builder lambda counts its calls and fails with
    // tray_error_ when one is set.
    workers_.emplace();
    return setup(*app_, *workers_, [this]() -> std::expected<void, std::string> {
      ++trays_built_;
      if (tray_error_) return std::unexpected(*tray_error_);
      return {};
    });
  }

  void write_config(std::string_view text) { write_file(app_paths().config_dir / "config.json", text); }
  std::string log_file() { return testing::read_file(app_paths().log_dir / "nimbrel.log"); }
  std::string stdout_text() {
    std::lock_guard lock(stdout_mutex_);
    return stdout_;
  }

  testing::RecordingSink sink_;
  FakeCredentials credentials_;
  FakeLoginItem login_;
  std::optional<App> app_;
  std::optional<Workers> workers_;
  int trays_built_ = 0;
  std::optional<std::string> tray_error_;
  std::mutex stdout_mutex_;
  std::string stdout_;
};

// The exact start line, with target and level, carrying the same version the app context reports.
constexpr std::string_view kStartLine = "[nimbrel_lib][INFO] Nimbrel 1.5.0 starting\n";

TEST_F(SetupTest, FirstStartOpensTheDatabaseRegistersStateStartsWorkersAndBuildsTheTray) {
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_TRUE(fs::exists(app_paths().data_dir / "nimbrel.db"));
  ASSERT_NE(app_->db(), nullptr);
  ASSERT_NE(app_->scan_reset(), nullptr);
  EXPECT_FALSE(app_->scan_reset()->requested.load());
  EXPECT_TRUE(workers_->scanner.joinable());
  EXPECT_TRUE(workers_->uploader.joinable());
  EXPECT_EQ(trays_built_, 1);
  // No config.json: the defaults turn start at login on and keep file logging.
  EXPECT_EQ(login_.calls, std::vector<std::string>{"enable"});
  EXPECT_NE(log_file().find(kStartLine), std::string::npos);
  EXPECT_NE(log_file().find("config: hub_url=, folders=0, autostart=true"), std::string::npos);
}

TEST_F(SetupTest, DebugLoggingOffKeepsOnlyTheStartLineInTheFileButEverythingOnStdout) {
  write_config(R"({"hub_url": "https://hub.example", "folders": ["/data/a", "/data/b"],
                   "show_in_dock": true, "autostart": false, "debug_logging": false})");
  // The token only has to make token_present true; its value must never be logged.
  credentials_.token = "secret-token-value";
  ASSERT_TRUE(run_setup().has_value());
  log::info(log::target::kLib, "a later record");

  const std::string file = log_file();
  ASSERT_NE(file.find(kStartLine), std::string::npos);
  // With debug logging off, the start line is the last thing in the file, while the config record
  // and the later record still reach stdout.
  EXPECT_TRUE(file.ends_with(kStartLine)) << file;
  const std::string out = stdout_text();
  EXPECT_NE(out.find("[nimbrel_lib][DEBUG] config: hub_url=https://hub.example, folders=2, "
                     "autostart=false, show_in_dock=true, debug_logging=false, token_present=true\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("a later record"), std::string::npos);
  EXPECT_EQ(out.find("secret-token-value"), std::string::npos);
  // The configuration record counts the folders and never names them (the
  // scanner, already running, may name them in lines of its own).
  const auto config_at = out.find("config: hub_url=");
  ASSERT_NE(config_at, std::string::npos);
  // The record is cut at its newline, so the folder check covers only this record.
  const std::string config_line = out.substr(config_at, out.find('\n', config_at) - config_at);
  EXPECT_EQ(config_line.find("/data/"), std::string::npos) << config_line;
  EXPECT_EQ(login_.calls, std::vector<std::string>{"disable"});
}

TEST_F(SetupTest, TokenPresentIsFalseWithoutATokenAndWhenTheStoreFails) {
  // The same App runs setup twice; the workers are reset between runs so they can be started
  // again.
  for (bool store_fails : {false, true}) {
    credentials_.fail = store_fails;
    ASSERT_TRUE(run_setup().has_value());
    EXPECT_NE(stdout_text().find("token_present=false\n"), std::string::npos) << store_fails;
    EXPECT_EQ(stdout_text().find("token_present=true"), std::string::npos);
    workers_.reset();
  }
}

TEST_F(SetupTest, InvalidSettingsSkipFlagRecordAndStartAtLoginButStartUpCompletes) {
  // The JSON lacks its closing brace, so parsing fails.
  write_config(R"({"hub_url": "https://hub.example", "debug_logging": false)");
  ASSERT_TRUE(run_setup().has_value());
  log::info(log::target::kLib, "still reaches the file");
  // An invalid config leaves the login item untouched and writes no config record. Its
  // debug_logging false is not applied, so the file still receives records.
  EXPECT_TRUE(login_.calls.empty());
  EXPECT_EQ(stdout_text().find("config: "), std::string::npos);
  EXPECT_NE(log_file().find("still reaches the file"), std::string::npos);
  EXPECT_EQ(trays_built_, 1);
}

TEST_F(SetupTest, AFailingStartAtLoginEntryIsIgnored) {
  // With the login item failing, setup tries enable once and still succeeds.
  login_.fail = true;
  EXPECT_TRUE(run_setup().has_value());
  EXPECT_EQ(login_.calls, std::vector<std::string>{"enable"});
}

TEST_F(SetupTest, ARowLeftUploadingIsQueuedAgainWithoutRetryTimeOrEvent) {
  {
    ASSERT_TRUE(ensure_dir(app_paths().data_dir).has_value());
    auto db = open_db(app_paths().data_dir);
    ASSERT_TRUE(db.has_value()) << db.error();
    (*db)->exec(
        "INSERT INTO files (sha256, path, filename, status, attempts, next_retry_at) VALUES "
        "('aa', '/x/a.gcd', 'a.gcd', 'uploading', 3, datetime('now', '+300 seconds')),"
        "('bb', '/x/b.gcd', 'b.gcd', 'uploaded', 1, NULL)");
  }
  ASSERT_TRUE(run_setup().has_value());
  auto guard = lock_db(*app_->db());
  ASSERT_TRUE(guard.has_value());
  SQLite::Statement q(guard->connection(),
                      "SELECT sha256, status, attempts, next_retry_at IS NULL FROM files ORDER BY sha256");
  ASSERT_TRUE(q.executeStep());
  // The 'uploading' row is back to 'queued' with its 3 attempts kept and next_retry_at cleared,
  // the 'uploaded' row is unchanged, and no files-changed event is sent.
  EXPECT_EQ(q.getColumn(1).getString(), "queued");
  EXPECT_EQ(q.getColumn(2).getInt(), 3);
  EXPECT_EQ(q.getColumn(3).getInt(), 1);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(1).getString(), "uploaded");
  EXPECT_EQ(sink_.count(kFilesChanged), 0u);
}

TEST_F(SetupTest, FatalFailuresStopStartUpWithTheFailingOperationsText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view error_part;
  };
  // Each case breaks one step: a 4096-byte file that is no database, a regular file where the data
  // folder should be, or a failing tray builder. The error must contain the given part; an empty
  // part only requires some text.
  const Case cases[] = {
      {"not a database",
       [this] { write_file(app_paths().data_dir / "nimbrel.db", std::string(4096, 'x')); },
       "not a database"},
      {"data directory blocked",
       [this] {
         fs::remove_all(app_paths().data_dir);
         write_file(app_paths().data_dir, "a file where the folder should be");
       },
       ""},
      {"tray", [this] { tray_error_ = "no tray today"; }, "no tray today"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto result = run_setup();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_FALSE(result.error().empty()) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    // Between cases, stop the workers, remove the data folder and clear the tray error, so each
    // case starts from the same state.
    workers_.reset();
    fs::remove_all(app_paths().data_dir);
    tray_error_.reset();
  }
  // Both database failures stop start-up before the tray is built, so the count stays at one.
  EXPECT_EQ(trays_built_, 1) << "only the tray case reaches the tray";
}

}  // namespace
}  // namespace nimbrel
