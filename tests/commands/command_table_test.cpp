// The program's command table: names, how each runs, and the rejection of
// calls whose arguments do not decode before anything of the body happens.

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "commands/commands_fixture.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::CommandsTest;

// The table must hold all eighteen names. Four near misses (a changed case, a dropped letter, a
// trailing space, all capitals) must make call() return nullopt, which it does only when invoke()
// reports the name as unknown without replying.
TEST_F(CommandsTest, TheTableHoldsTheProgramsCommandsByExactName) {
  const char* expected[] = {"get_settings",     "set_hub_url",   "set_folders",
                            "set_autostart",    "set_show_in_dock", "get_files",
                            "get_batches",      "submit_detected", "retry_upload",
                            "remove_file",      "clear_files",   "export_csv",
                            "log_message",      "test_notification", "set_token",
                            "clear_token",      "connection_status", "export_logs"};
  for (const char* name : expected) EXPECT_TRUE(dispatcher_.contains(name)) << name;
  for (const char* near_miss : {"Get_settings", "get_setting", "clear_files ", "GET_FILES"}) {
    EXPECT_FALSE(call(near_miss).has_value()) << near_miss;
  }
  // Neither the contains() lookups nor the unknown names write any line to the captured lib log.
  EXPECT_TRUE(log_.lines().empty());
}

// Each case gives a command, arguments and the key the rejection must quote in backticks. The bad
// inputs are a misspelled key (hub_url for hubUrl), a null, a string or number where a boolean is
// read, a list holding a number, a plain text where a list is read, and a key left out.
TEST_F(CommandsTest, BadArgumentsAreRejectedBeforeTheBodyRuns) {
  // A saved URL that a running set_hub_url body would replace; the test checks at the end that it
  // is unchanged.
  put_config(R"({"hub_url": "https://kept"})");
  struct Case {
    const char* command;
    json args;
    const char* key;  // named in the rejection
  };
  const Case cases[] = {
      {"set_hub_url", {{"hub_url", "https://new"}}, "hubUrl"},
      {"set_hub_url", {{"hubUrl", nullptr}}, "hubUrl"},
      {"set_autostart", {{"autostart", "true"}}, "autostart"},
      {"set_show_in_dock", {{"showInDock", 1}}, "showInDock"},
      {"set_folders", {{"folders", {"/a", 2}}}, "folders"},
      {"set_folders", {{"folders", "/a"}}, "folders"},
      {"get_files", {{"filter", "all"}, {"search", ""}}, "batch"},
      {"export_csv", {{"dest", (root() / "x.csv").string()}}, "csv"},
      {"set_token", {{"hubUrl", "https://hub"}}, "token"},
      // Decoding stops at the first bad argument, in table order.
      {"get_files", {{"filter", 1}, {"search", 2}}, "filter"},
  };
  for (const Case& c : cases) {
    // error() fails the test when the call succeeds, so every case must be a rejection whose text
    // names both the command and the key.
    const std::string text = error(c.command, c.args);
    EXPECT_THAT(text, HasSubstr(c.command)) << c.args.dump();
    EXPECT_THAT(text, HasSubstr(std::string("`") + c.key + "`")) << text;
  }
  // The wrong type carries the JSON reader's own message.
  EXPECT_THAT(error("set_autostart", {{"autostart", "true"}}), HasSubstr("boolean"));
  // No entry line is logged for any rejected call, so no body started. The config keeps its URL
  // and export_csv creates no file.
  EXPECT_TRUE(log_.lines().empty()) << "no entry line for a rejected call";
  EXPECT_EQ(saved_config().hub_url, "https://kept");
  EXPECT_FALSE(std::filesystem::exists(root() / "x.csv"));
}

// Keys a command does not read, such as extra, are ignored, and empty strings decode as valid
// texts. get_files with an empty batch replies an empty array, and export_csv with an empty csv
// still creates its destination at zero bytes.
TEST_F(CommandsTest, ExtraKeysAreIgnoredAndEmptyTextsAreValid) {
  // Opens the test database so get_files has one to read; the handle stays alive until the test
  // ends.
  auto db = open_database();
  EXPECT_EQ(ok("get_files", {{"filter", "all"}, {"search", ""}, {"batch", ""}, {"extra", 1}}),
            json::array());
  const auto csv = root() / "empty.csv";
  EXPECT_EQ(ok("export_csv", {{"dest", csv.string()}, {"csv", ""}}), nullptr);
  EXPECT_TRUE(std::filesystem::exists(csv));
  EXPECT_EQ(std::filesystem::file_size(csv), 0u);
}

// Only connection_status replies from another thread; get_settings and clear_token reply on the
// caller's thread. The empty hub_url gives connection_status its no_url answer, so it asks no hub.
TEST_F(CommandsTest, OnlyTheNetworkCommandsLeaveTheCallingThread) {
  put_config(R"({"hub_url": ""})");
  // The reply callback records the thread it runs on. got.get() blocks until the callback fires,
  // which for an async command happens on another thread.
  auto reply_thread = [&](const char* name) {
    std::promise<std::thread::id> where;
    auto got = where.get_future();
    EXPECT_TRUE(dispatcher_.invoke(app(), name, json::object(), [&](CommandResult) {
      where.set_value(std::this_thread::get_id());
    }));
    return got.get();
  };
  EXPECT_NE(reply_thread("connection_status"), std::this_thread::get_id());
  EXPECT_EQ(reply_thread("get_settings"), std::this_thread::get_id());
  EXPECT_EQ(reply_thread("clear_token"), std::this_thread::get_id());
}

// The config text does not parse, so get_settings fails. call() still returns a value because the
// name was found, but that value holds a nonempty error text instead of JSON.
TEST_F(CommandsTest, AFailingCommandRepliesAPlainText) {
  put_config("{ not json");
  const auto result = call("get_settings");
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_FALSE(result->error().empty());
}

}  // namespace
}  // namespace nimbrel
