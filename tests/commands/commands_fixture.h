#pragma once
// What the command tests share: an App in a sandbox with a real database
// file, an in-memory credential store and recording desktop services; the
// program's dispatcher table; a capture of the "nimbrel_lib" log lines; and
// call(), which runs a command the way the window does and waits for its one
// reply (async commands included).

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "core/app.h"
#include "core/log.h"
#include "events/reconnect_signal.h"
#include "store/config.h"
#include "store/db.h"
#include "store/token_store.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"
#include "support/test_db.h"

namespace nimbrel::testing {

inline CredentialError credential_failure(CredentialError::Kind kind, std::string detail) {
  CredentialError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

class CommandsTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    PlatformServices services;
    services.credentials = &credentials_;
    services.notifier = &notifier_;
    services.login_item = &login_;
    services.window = &window_;
    app_ = std::make_unique<App>(app_paths(), sink_, services);
    reconnect_ = std::make_shared<ReconnectSignal>();
    app_->set_reconnect_signal(reconnect_);
    register_commands(dispatcher_);
  }

  App& app() { return *app_; }

  // Runs the command as the window would and waits for its reply. A name
  // the table does not know gives nullopt.
  std::optional<CommandResult> call(std::string_view name,
                                    nlohmann::json args = nlohmann::json::object()) {
    auto reply = std::make_shared<std::promise<CommandResult>>();
    auto answer = reply->get_future();
    if (!dispatcher_.invoke(app(), name, std::move(args),
                            [reply](CommandResult result) { reply->set_value(std::move(result)); })) {
      return std::nullopt;
    }
    return answer.get();
  }

  // call() on a thread of its own, waited for at most `bound`: a command
  // still running then is stuck (on a FIFO, say), which fails the test;
  // `unblock` then lets it finish (by opening the FIFO's other end) so the
  // test can end.
  std::optional<CommandResult> call_within(std::chrono::milliseconds bound, std::string_view name,
                                           nlohmann::json args,
                                           const std::function<void()>& unblock) {
    auto reply = std::async(std::launch::async, [this, name, args = std::move(args)]() mutable {
      return call(name, std::move(args));
    });
    if (reply.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer within " << bound.count() << " ms";
      unblock();
    }
    return reply.get();
  }

  // The successful reply as a JSON value; fails the test otherwise.
  nlohmann::ordered_json ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto result = call(name, std::move(args));
    if (!result) {
      ADD_FAILURE() << name << " not found";
      return nullptr;
    }
    if (!*result) {
      ADD_FAILURE() << name << " failed: " << result->error();
      return nullptr;
    }
    return nlohmann::ordered_json::parse((*result)->text);
  }

  // The error text of a failing reply; fails the test when it succeeded.
  std::string error(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto result = call(name, std::move(args));
    if (!result) return "<not found>";
    if (*result) {
      ADD_FAILURE() << name << " succeeded with " << (*result)->text;
      return "";
    }
    return result->error();
  }

  std::filesystem::path config_file() const { return app_paths().config_dir / "config.json"; }
  void put_config(std::string_view text) { write_file(config_file(), text); }
  NimbrelConfig saved_config() {
    auto config = load_config(app());
    EXPECT_TRUE(config.has_value()) << config.error();
    return config.value_or(NimbrelConfig{});
  }
  std::optional<std::string> stored_token() const {
    return credentials_.entry(kTokenService, kTokenUser);
  }
  std::uint64_t reconnects() const { return reconnect_->change_number(); }

  std::shared_ptr<Db> open_database() {
    auto db = open_test_db(app());
    EXPECT_TRUE(db.has_value()) << db.error();
    return db.value_or(nullptr);
  }

  LogCapture log_{log::target::kLib};
  RecordingSink sink_;
  MemoryCredentialStore credentials_;
  RecordingNotifier notifier_;
  FakeLoginItem login_;
  RecordingWindowOps window_;
  std::unique_ptr<App> app_;
  std::shared_ptr<ReconnectSignal> reconnect_;
  Dispatcher dispatcher_;
};

}  // namespace nimbrel::testing
