// The settings commands against a real config.json in a sandbox.

#include "commands/settings_commands.h"

#include <gmock/gmock.h>

#include "commands/commands_fixture.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::CommandsTest;

// With no config file, get_settings replies with the defaults, and the exact dump also fixes the
// key order. Reading does not create the file. Once a token is stored, only the has_token flag
// shows it, and the token's text appears nowhere in the reply.
TEST_F(CommandsTest, GetSettingsWithoutAFileGivesTheDefaultsInOrder) {
  EXPECT_EQ(ok("get_settings").dump(),
            R"({"hub_url":"","folders":[],"has_token":false,"show_in_dock":true,"autostart":true})");
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "reading writes nothing";
  credentials_.put(kTokenService, kTokenUser, "secret-token");
  const auto view = ok("get_settings");
  EXPECT_EQ(view["has_token"], true);
  EXPECT_EQ(view.dump().find("secret-token"), std::string::npos) << "the token never leaves";
  EXPECT_TRUE(log_.contains("DEBUG cmd get_settings"));
}

TEST_F(CommandsTest, GetSettingsFailsWithTheCredentialStoresText) {
  // fail_reads makes the credential store's reads fail. get_settings then replies with the store
  // error's text, prefixed by a phrase for its kind, and not with partial settings.
  credentials_.fail_reads(testing::credential_failure(CredentialError::Kind::PlatformFailure, "bus gone"));
  EXPECT_EQ(error("get_settings"), "Platform secure storage failure: bus gone");
}

TEST_F(CommandsTest, SetHubUrlNormalisesSavesAndSignalsEveryTime) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  const Case cases[] = {
      {"  https://hub.lab//  ", "https://hub.lab"},
      {"   ", ""},
      {"/", ""},
      {"https://hub.lab/ /", "https://hub.lab/ "},
      {"https://hub.lab", "https://hub.lab"},
      {"https://hub.lab", "https://hub.lab"},  // the same value again still saves and signals
  };
  for (const Case& c : cases) {
    // reconnects() counts signals to the event stream. Each call must add exactly one, whether or
    // not the stored value changed.
    const auto before = reconnects();
    EXPECT_EQ(ok("set_hub_url", {{"hubUrl", c.typed}}), nullptr);
    EXPECT_EQ(saved_config().hub_url, c.stored) << c.typed;
    EXPECT_EQ(reconnects(), before + 1) << c.typed;
  }
  // The debug line carries the URL as it was typed, with its spaces and slashes, not the stored
  // form.
  EXPECT_TRUE(log_.contains("DEBUG cmd set_hub_url:   https://hub.lab//  "));
}

TEST_F(CommandsTest, SettersChangeOneFieldAndKeepTheRest) {
  put_config(R"({"hub_url": "https://hub", "folders": ["/a"], "show_in_dock": false,)"
             R"( "autostart": false, "debug_logging": false})");
  NimbrelConfig expected{"https://hub", {"/a"}, false, false, false};

  // Folders are stored exactly as received. Nothing is de-duplicated, trimmed or sorted, so both
  // "/b" entries and " spaced " survive.
  ok("set_folders", {{"folders", {"C:\\Data", "/b", "/b", " spaced "}}});
  expected.folders = {"C:\\Data", "/b", "/b", " spaced "};
  EXPECT_EQ(saved_config(), expected) << "as received: order, duplicates, blanks";

  ok("set_show_in_dock", {{"showInDock", true}});
  expected.show_in_dock = true;
  EXPECT_EQ(saved_config(), expected);

  ok("set_autostart", {{"autostart", true}});
  expected.autostart = true;
  EXPECT_EQ(saved_config(), expected);

  ok("set_folders", {{"folders", json::array()}});
  expected.folders.clear();
  EXPECT_EQ(saved_config(), expected);
  // None of the four setter calls above signalled a reconnect, although each one saved.
  EXPECT_EQ(reconnects(), 0u) << "only the hub URL signals the event stream";
}

TEST_F(CommandsTest, ASetterWithoutAFileCreatesTheDefaultsWithItsField) {
  // With no file, the setter writes a default-constructed config with only its own field changed.
  ok("set_folders", {{"folders", {"/data"}}});
  NimbrelConfig expected;
  expected.folders = {"/data"};
  EXPECT_EQ(saved_config(), expected);
}

TEST_F(CommandsTest, ADamagedSettingsFileIsReportedAndNeverOverwritten) {
  const std::string damaged = "{\"hub_url\": \"https://hub\",";
  put_config(damaged);
  const json calls[][2] = {
      {"get_settings", json::object()},
      {"set_hub_url", {{"hubUrl", "https://other"}}},
      {"set_folders", {{"folders", {"/x"}}}},
      {"set_autostart", {{"autostart", true}}},
      {"set_show_in_dock", {{"showInDock", true}}},
  };
  // Every command, getters and setters alike, must reply with the same parse error that
  // load_config gives for the file. No setter replaces the damaged file with defaults.
  const auto parse_error = load_config(app()).error();
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(error(name.get<std::string>(), args), parse_error) << name;
  }
  // The file's bytes are unchanged, and no login entry, window or reconnect side effect ran for
  // any call.
  EXPECT_EQ(testing::read_file(config_file()), damaged);
  EXPECT_TRUE(login_.calls.empty());
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_EQ(reconnects(), 0u);
}

TEST_F(CommandsTest, SetAutostartSavesFirstThenAppliesTheLoginEntryOnEveryCall) {
  ok("set_autostart", {{"autostart", false}});
  ok("set_autostart", {{"autostart", false}});
  ok("set_autostart", {{"autostart", true}});
  // The login entry is applied on every call, including repeats of the same value, so two disables
  // are both passed on.
  EXPECT_EQ(login_.calls, (std::vector<std::string>{"disable", "disable", "enable"}));

  login_.fail = true;
  // When applying the login entry fails, its text ("read-only") becomes the reply. The false flag
  // was still saved, which shows the save happens before the entry is applied.
  EXPECT_EQ(error("set_autostart", {{"autostart", false}}), "read-only");
  EXPECT_FALSE(saved_config().autostart) << "the flag stays saved although the entry failed";
  EXPECT_TRUE(log_.contains("DEBUG cmd set_autostart: false"));
}

TEST_F(CommandsTest, SetShowInDockOnlyAsksForTheFocusAfterASave) {
  ok("set_show_in_dock", {{"showInDock", false}});
  EXPECT_FALSE(saved_config().show_in_dock);
  // The window receives exactly one call, carrying the new value, after the save.
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"show_in_dock false"}));
  EXPECT_TRUE(log_.contains("DEBUG cmd set_show_in_dock: false"));
}

TEST(FoldersDebugText, QuotesAndEscapesEachPath) {
  EXPECT_EQ(folders_debug_text({}), "[]");
  EXPECT_EQ(folders_debug_text({"C:\\Lab \"A\"", "/b"}), R"(["C:\\Lab \"A\"", "/b"])");
  EXPECT_EQ(folders_debug_text({"line\nbreak\x01"}), R"(["line\nbreak\u{1}"])");
  EXPECT_EQ(folders_debug_text({"Müller"}), R"(["Müller"])");
}

}  // namespace
}  // namespace nimbrel
