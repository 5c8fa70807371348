/*
 * Gives each event test a fresh App that reports to this fixture's recording sink, credential
 * store and notifier, plus a database handle opened through that App in SetUp. Tests call
 * configure to save a hub URL and, optionally, a token. They call add_row to seed a files row with
 * a chosen job and status, and row or status_of to read it back with the store's own column list.
 * Every direct database access here takes lock_db first and holds it only while the guard is in
 * scope. changes counts the files-changed events the App sent to the sink.
 */
#pragma once
// What the event-stream tests share: an App over a real database file in a
// sandbox, an in-memory credential store, a notifier that records what it
// was asked to show, and a capture of the "nimbrel_lib::events" log lines.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/log.h"
#include "platform/credential_store.h"
#include "platform/notifier.h"
#include "store/config.h"
#include "store/db.h"
#include "store/file_row.h"
#include "store/pipeline_queries.h"
#include "store/token_store.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/fake_desktop.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"
#include "support/test_db.h"

namespace nimbrel::testing {

// Polls `done` until it holds or the timeout passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  // The deadline comes from the steady clock, so changes to the wall clock cannot shorten or
  // stretch the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // done is checked before the deadline. A condition that already holds returns true even with a
  // zero timeout, and a false one is polled every 5 ms until the deadline passes.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// This is the token configure stores by default. Tests that need no stored token pass std::nullopt
// instead.
inline constexpr std::string_view kToken = "tok-5e1c";

class EventsTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    // The App keeps pointers to credentials_ and notifier_. Those members are declared before
    // app_, so they are destroyed after it.
    app_ = std::make_unique<App>(
        app_paths(), sink_,
        PlatformServices{.credentials = &credentials_, .notifier = &notifier_});
    auto db = open_test_db(*app_);
    // A failed open is a fatal failure in SetUp, so the test body does not run with a null db_.
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
  }

  // ASSERT_TRUE inside this void helper returns from the helper only. The calling test keeps
  // running and is marked failed.
  void configure(const std::string& hub_url,
                 std::optional<std::string> token = std::string(kToken)) {
    NimbrelConfig config;
    config.hub_url = hub_url;
    ASSERT_TRUE(save_config(*app_, config));
    if (token) {
      ASSERT_TRUE(store_token(*app_, *token));
    }
  }

  // A row "sha-<name>" carrying job_id in `status`.
  std::string add_row(const std::string& name, const std::string& job_id,
                      const std::string& status,
                      std::optional<std::string> batch_name = std::nullopt) {
    const std::string sha = "sha-" + name;
    // insert_file always creates the row as "queued". The UPDATE below then sets the job, the
    // status and the batch name the test asked for.
    EXPECT_TRUE(insert_file(*db_, sha, "/watched/" + name, name, "queued"));
    auto guard = lock_db(*db_);
    EXPECT_TRUE(guard);
    SQLite::Statement update(guard->connection(),
                             "UPDATE files SET job_id = ?2, status = ?3, batch_name = ?4 "
                             "WHERE sha256 = ?1");
    update.bind(1, sha);
    update.bind(2, job_id);
    update.bind(3, status);
    if (batch_name) {
      update.bind(4, *batch_name);
    } else {
      // Binding with no value stores NULL, so a row added without batch_name has a NULL batch, not
      // an empty string.
      update.bind(4);
    }
    update.exec();
    return sha;
  }

  FileRow row(const std::string& sha) {
    auto guard = lock_db(*db_);
    EXPECT_TRUE(guard);
    SQLite::Statement select(guard->connection(),
                             fmt::format("SELECT {} FROM files WHERE sha256 = ?1", FILE_COLUMNS));
    select.bind(1, sha);
    auto rows = collect_file_rows(select, 1);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    EXPECT_EQ(rows ? rows->size() : 0u, 1u) << sha;
    // A missing row has already been reported by the expectations above. A default FileRow is
    // returned so that callers such as status_of can still compare something.
    return rows && !rows->empty() ? rows->front() : FileRow{};
  }

  std::string status_of(const std::string& sha) { return row(sha).status; }

  // Each update that reaches the App's sink adds one kFilesChanged event. The ApplyJobUpdate tests
  // use this count to check that the window was told.
  std::size_t changes() const { return sink_.count(kFilesChanged); }

  // The capture keeps only lines from the events target, so the tests can compare its lines
  // exactly.
  LogCapture log_{log::target::kEvents, std::chrono::seconds(15)};
  RecordingSink sink_;
  MemoryCredentialStore credentials_;
  RecordingNotifier notifier_;
  std::unique_ptr<App> app_;
  std::shared_ptr<Db> db_;
};

}  // namespace nimbrel::testing
