/*
 * Tests the Dispatcher by itself, registering small bodies in each test instead of the program's
 * table. Each invoke receives a sandboxed App built with a default PlatformServices and a
 * NullEventSink. The tests cover exact name matching, Sync bodies replying once on the calling
 * thread before invoke returns, and Async bodies replying from another thread. Async bodies also
 * run side by side, and the Dispatcher's destruction waits for them. Both returned errors and
 * thrown exceptions become the reply's error. The last test covers the argument readers text_arg,
 * texts_arg and flag_arg.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/app.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// app_ is optional so the App can be built in SetUp, after the sandbox paths exist.
class DispatcherTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    app_.emplace(app_paths(), sink_, PlatformServices{});
  }
  App& app() { return *app_; }

  NullEventSink sink_;
  std::optional<App> app_;
};

// Five near misses, among them the empty name and a leading space, make invoke return false
// without running the body or calling the reply. command_not_found_text formats the message for
// such a name.
TEST_F(DispatcherTest, NamesMatchByteForByteAndUnknownNamesAreNotHandled) {
  Dispatcher d;
  int runs = 0;
  d.add("get_settings", CommandKind::Sync, [&](App&, const json&) -> CommandResult {
    ++runs;
    return JsonReply::null();
  });
  for (const char* name : {"Get_settings", "get_setting", "get_settingss", "", " get_settings"}) {
    bool replied = false;
    EXPECT_FALSE(d.invoke(app(), name, json::object(), [&](CommandResult) { replied = true; }))
        << name;
    EXPECT_FALSE(replied) << name;
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(command_not_found_text("get_setting"), "command get_setting not found");
}

// The body returns args["value"] as JSON text, and the extra key is never read. One reply, plus
// the body running on the test's own thread, shows the reply arrived synchronously.
TEST_F(DispatcherTest, SyncBodiesReplyOnceOnTheCallingThreadBeforeInvokeReturns) {
  Dispatcher d;
  std::thread::id body_thread;
  d.add("echo", CommandKind::Sync, [&](App&, const json& args) -> CommandResult {
    body_thread = std::this_thread::get_id();
    return JsonReply::of(args.at("value"));
  });
  int replies = 0;
  std::optional<CommandResult> got;
  ASSERT_TRUE(d.invoke(app(), "echo", json{{"value", {1, "two"}}, {"extra", true}},
                       [&](CommandResult r) {
                         ++replies;
                         got = std::move(r);
                       }));
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(json::parse((*got)->text), json::array({1, "two"}));
}

// The body blocks until release is set, which happens only after invoke returns, so invoke must
// not wait for an async body.
TEST_F(DispatcherTest, AsyncBodiesRunOnTheirOwnThreadAndReplyFromIt) {
  Dispatcher d;
  std::promise<void> release;
  auto released = release.get_future().share();
  d.add("slow", CommandKind::Async, [released](App&, const json&) -> CommandResult {
    released.wait();  // would deadlock if the body ran on the calling thread
    return JsonReply::of(json("done"));
  });
  std::promise<std::pair<std::thread::id, CommandResult>> reply;
  auto answer = reply.get_future();
  ASSERT_TRUE(d.invoke(app(), "slow", json::object(), [&](CommandResult r) {
    reply.set_value({std::this_thread::get_id(), std::move(r)});
  }));
  release.set_value();
  auto [thread, result] = answer.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, R"("done")");
}

// Call n=1 blocks until call n=2 has replied. The first reply can come only if the second body ran
// while the first was still waiting; run one after the other, the test would hang.
TEST_F(DispatcherTest, TwoAsyncCallsRunConcurrently) {
  Dispatcher d;
  std::promise<void> first_started;
  std::promise<void> second_done;
  auto second_finished = second_done.get_future().share();
  int calls = 0;
  d.add("wait", CommandKind::Async, [&, second_finished](App&, const json& args) -> CommandResult {
    if (args.at("n") == 1) {
      first_started.set_value();
      second_finished.wait();  // finishes only after the second call did
    }
    return JsonReply::of(args.at("n"));
  });
  std::promise<json> first_reply;
  ASSERT_TRUE(d.invoke(app(), "wait", json{{"n", 1}},
                       [&](CommandResult r) { first_reply.set_value(json::parse(r->text)); }));
  first_started.get_future().wait();
  ASSERT_TRUE(d.invoke(app(), "wait", json{{"n", 2}}, [&](CommandResult r) {
    ++calls;
    EXPECT_EQ(r->text, "2");
    second_done.set_value();
  }));
  EXPECT_EQ(first_reply.get_future().get(), json(1));
  // The second reply came exactly once, before the first.
  EXPECT_EQ(calls, 1);
}

// The body sleeps 20 ms, so it is still running when d leaves scope. replied being true afterwards
// shows the destructor waited for it.
TEST_F(DispatcherTest, DestructionWaitsForAsyncBodiesStillRunning) {
  std::atomic<bool> replied{false};
  {
    Dispatcher d;
    d.add("late", CommandKind::Async, [](App&, const json&) -> CommandResult {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return JsonReply::null();
    });
    ASSERT_TRUE(d.invoke(app(), "late", json::object(), [&](CommandResult) { replied = true; }));
  }
  EXPECT_TRUE(replied);
}

// A std::unexpected return passes its text through unchanged. A thrown std::runtime_error becomes
// a reply whose error is its what() text, so the caller still gets a reply.
TEST_F(DispatcherTest, ABodysErrorTextAndAThrowingBodyBothBecomeTheReplyError) {
  Dispatcher d;
  d.add("fails", CommandKind::Sync,
        [](App&, const json&) -> CommandResult { return std::unexpected("disk full"); });
  d.add("throws", CommandKind::Sync,
        [](App&, const json&) -> CommandResult { throw std::runtime_error("boom"); });
  for (auto [name, text] : {std::pair{"fails", "disk full"}, std::pair{"throws", "boom"}}) {
    std::optional<CommandResult> got;
    ASSERT_TRUE(d.invoke(app(), name, json::object(), [&](CommandResult r) { got = std::move(r); }));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), text);
  }
}

// Each reader returns a std::expected. A present value of the right type decodes, the empty string
// included. A missing key, a null or a wrong type gives an error naming both the command and the
// key.
TEST(CommandArguments, EveryArgumentIsRequiredAndTyped) {
  const json args = {{"hubUrl", "https://hub"}, {"empty", ""}, {"folders", {"/a", "/b"}},
                     {"autostart", true},       {"nothing", nullptr}, {"text", "true"},
                     {"mixed", {"/a", 1}}};
  EXPECT_EQ(text_arg(args, "set_hub_url", "hubUrl"), "https://hub");
  EXPECT_EQ(text_arg(args, "export_csv", "empty"), "");
  EXPECT_EQ(texts_arg(args, "set_folders", "folders"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(flag_arg(args, "set_autostart", "autostart"), true);

  auto text = [](const char* command, const char* key) {
    return text_arg(json{{"hubUrl", "x"}, {"nothing", nullptr}}, command, key);
  };
  // Missing key (wrong spelling), null, wrong type: each names key and command.
  const std::pair<std::expected<std::string, std::string>, std::pair<const char*, const char*>>
      text_cases[] = {
          {text("set_hub_url", "hub_url"), {"set_hub_url", "hub_url"}},
          {text("set_hub_url", "nothing"), {"set_hub_url", "nothing"}},
          {text_arg(json{{"hubUrl", 5}}, "set_hub_url", "hubUrl"), {"set_hub_url", "hubUrl"}},
      };
  for (const auto& [result, where] : text_cases) {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(where.first), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(where.second), std::string::npos) << result.error();
  }
  // The string "true" is not a boolean, so the error carries the JSON library's type message.
  auto flag = flag_arg(args, "set_autostart", "text");
  ASSERT_FALSE(flag.has_value());
  EXPECT_NE(flag.error().find("boolean"), std::string::npos) << "carries the reader's message: "
                                                             << flag.error();
  // A list with a non-string element, a plain string where a list is read, and an array instead of
  // an object all fail.
  EXPECT_FALSE(texts_arg(args, "set_folders", "mixed").has_value());
  EXPECT_FALSE(texts_arg(args, "set_folders", "hubUrl").has_value());
  EXPECT_FALSE(text_arg(json::array(), "get_files", "filter").has_value());
}

}  // namespace
}  // namespace nimbrel
