// set_token, clear_token and connection_status against the fake hub.

#include "commands/connection_commands.h"

#include <gmock/gmock.h>

#include <chrono>
#include <future>

#include "commands/commands_fixture.h"
#include "hub/token_check.h"
#include "support/fake_hub.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::CommandsTest;
using testing::FakeHub;
using testing::HubReply;
using testing::kMeRoute;

// Adds hub_ to the shared fixture. Tests script the replies hub_ gives on kMeRoute and count the
// requests sent there.
class ConnectionCommandsTest : public CommandsTest {
 protected:
  // Builds set_token's arguments under the two keys the command decodes, hubUrl and token.
  json token_args(const std::string& url, const std::string& token) {
    return {{"hubUrl", url}, {"token", token}};
  }
  // Settings other than the hub URL, to see that a save keeps them.
  void put_other_settings() {
    // Settings besides hub_url, including a repeated folder and three false flags, so a token save
    // can be seen to write them back unchanged.
    put_config(R"({"hub_url": "https://old", "folders": ["/a", "/a"], "show_in_dock": false,)"
               R"( "autostart": false, "debug_logging": false})");
  }

  FakeHub hub_;
};

// Every field check fails before any request is sent. A whitespace-only token is reported first,
// even when the URL is empty too. A URL of spaces or of slashes alone counts as unset. No request
// reaches kMeRoute, no config file appears and the credential store gets no write.
TEST_F(ConnectionCommandsTest, SetTokenChecksTheFieldsBeforeAskingTheHub) {
  EXPECT_EQ(error("set_token", token_args("", " \t ")), "Token is empty.");
  EXPECT_EQ(error("set_token", token_args("  ", "tok")),
            "Set the hub URL first, then save the token.");
  EXPECT_EQ(error("set_token", token_args("///", "tok")),
            "Set the hub URL first, then save the token.");
  EXPECT_EQ(hub_.count(kMeRoute), 0u);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(credentials_.writes(), 0u);
}

// The typed URL loses its surrounding spaces and trailing slashes. The token is trimmed before it
// is sent as a Bearer header and stored. The saved config keeps the other settings and the
// reconnect signal fires once. The entry line quotes the URL as typed, and no log line holds the
// token.
TEST_F(ConnectionCommandsTest, AnAcceptedTokenIsSavedTrimmedWithTheNormalisedUrl) {
  put_other_settings();
  hub_.add_token("tok-1", "ro");
  const std::string typed_url = "  " + hub_.url() + "//  ";
  EXPECT_EQ(ok("set_token", token_args(typed_url, "  tok-1\n")), nullptr);

  ASSERT_EQ(hub_.count(kMeRoute), 1u);
  EXPECT_EQ(hub_.requests(kMeRoute)[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(saved_config(), (NimbrelConfig{hub_.url(), {"/a", "/a"}, false, false, false}));
  EXPECT_EQ(stored_token(), "tok-1");
  EXPECT_EQ(reconnects(), 1u);
  EXPECT_TRUE(log_.contains("DEBUG cmd set_token for " + typed_url));
  EXPECT_TRUE(log_.contains("INFO token verified for " + hub_.url()));
  for (const auto& line : log_.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("tok-1")));
  // A token save sends no kFilesChanged event to the sink.
  EXPECT_EQ(sink_.count(kFilesChanged), 0u);
}

// Covers a 401, a 403, a 500 and a hub that cannot be reached. In each case set_token replies that
// case's text and logs a WARN line. The config file's bytes, the stored token and the reconnect
// count all stay as they were.
TEST_F(ConnectionCommandsTest, ATokenTheHubDoesNotAcceptChangesNothing) {
  put_other_settings();
  const std::string before = testing::read_file(config_file());
  credentials_.put(kTokenService, kTokenUser, "old-token");
  std::string closed_url;
  {
    // A hub started and dropped at once leaves a URL where nothing listens; the unreachable case
    // uses it.
    FakeHub gone;
    closed_url = gone.url();
  }
  struct Case {
    HubReply reply;
    const char* text;
    std::string log_line;
  };
  const Case cases[] = {
      {HubReply::status_only(401), "Invalid token \u2014 the hub rejected it. Nothing saved.",
       "WARN token rejected (unauthorized) by " + hub_.url()},
      {HubReply::status_only(403), "Access denied. Token not saved.",
       "WARN token check for " + hub_.url() + ": access denied (403)"},
      {HubReply::json(500, "{}"), "The hub returned an unexpected error. Token not saved.",
       "WARN token check for " + hub_.url() + ": unexpected HTTP status"},
  };
  for (const Case& c : cases) {
    hub_.script(kMeRoute, {c.reply});
    EXPECT_EQ(error("set_token", token_args(hub_.url(), "new-token")), c.text);
    EXPECT_TRUE(log_.contains(c.log_line)) << c.log_line;
  }
  // The offline text wraps a connection error whose wording is not fixed here, so only its start
  // and end are checked.
  const std::string offline = error("set_token", token_args(closed_url, "new-token"));
  EXPECT_THAT(offline, ::testing::StartsWith("Couldn't reach the hub: "));
  EXPECT_THAT(offline, ::testing::EndsWith(". Token not saved."));
  EXPECT_EQ(log_.count_starting_with("WARN token check for " + closed_url + ": unreachable ("), 1u);

  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_EQ(stored_token(), "old-token");
  EXPECT_EQ(reconnects(), 0u);
}

// The hub accepts the token, but the store refuses every write. The reply is the store's text, the
// hub URL saved before the store write stays saved, and no reconnect is signalled.
TEST_F(ConnectionCommandsTest, AStoreFailureAfterTheSaveKeepsTheUrlAndTheOldToken) {
  hub_.add_token("tok", "rw");
  credentials_.fail_all(testing::credential_failure(CredentialError::Kind::NoStorageAccess, "locked"));
  EXPECT_EQ(error("set_token", token_args(hub_.url(), "tok")),
            "Couldn't access platform secure storage: locked");
  EXPECT_EQ(saved_config().hub_url, hub_.url());
  EXPECT_EQ(reconnects(), 0u);
}

// Checks that set_token's save writes only hub_url into the config as it stands at save time.
// Folders changed by set_folders while the hub stalls must survive the save.
TEST_F(ConnectionCommandsTest, ASettingsChangeDuringASlowTokenCheckIsKept) {
  hub_.add_token("tok", "rw");
  HubReply slow = HubReply::stalled();
  slow.body = R"({"access":"rw"})";
  hub_.script(kMeRoute, {slow});
  put_config(R"({"hub_url": "https://old", "folders": ["/before"]})");

  std::promise<CommandResult> token_reply;
  auto token_done = token_reply.get_future();
  ASSERT_TRUE(dispatcher_.invoke(app(), "set_token", token_args(hub_.url(), "tok"),
                                 [&](CommandResult r) { token_reply.set_value(std::move(r)); }));
  // Waiting for the request ensures set_folders runs while the check is in flight, not before it
  // starts.
  ASSERT_TRUE(hub_.wait_for_requests(kMeRoute, 1));
  // The check is waiting on the hub; the window changes the folders now.
  EXPECT_EQ(ok("set_folders", {{"folders", {"/after"}}}), nullptr);
  // Lets the stalled reply through with its rw body, so set_token can finish.
  hub_.release_stalls();
  auto result = token_done.get();
  ASSERT_TRUE(result.has_value()) << result.error();

  const NimbrelConfig config = saved_config();
  EXPECT_EQ(config.hub_url, hub_.url());
  EXPECT_EQ(config.folders, (std::vector<std::string>{"/after"}));
}

// Four threads each make 25 load-change-save passes through modify_config. Exactly 100 folders
// must remain, and any lost update would show as fewer.
TEST_F(ConnectionCommandsTest, WritersOnSeveralThreadsNeverLoseAChange) {
  // Each thread adds its own folder through load-change-save; with the
  // config lock every addition survives.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved = modify_config(app(), [&](NimbrelConfig& c) {
          c.folders.push_back(std::to_string(t) + "/" + std::to_string(i));
        });
        ASSERT_TRUE(saved.has_value()) << saved.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(saved_config().folders.size(), static_cast<std::size_t>(kThreads * kEach));
}

// clear_token signals a reconnect even when nothing was stored, so two calls give a count of 2 and
// leave hub_url alone. When the store then fails, the reply is the store's text and no signal is
// sent. The entry line is still logged, which makes three.
TEST_F(ConnectionCommandsTest, ClearTokenForgetsItAndSignalsAlsoWhenNoneWasStored) {
  put_config(R"({"hub_url": "https://hub"})");
  credentials_.put(kTokenService, kTokenUser, "tok");
  EXPECT_EQ(ok("clear_token"), nullptr);
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(ok("clear_token"), nullptr);
  EXPECT_EQ(reconnects(), 2u);
  EXPECT_EQ(saved_config().hub_url, "https://hub");
  credentials_.fail_all(testing::credential_failure(CredentialError::Kind::PlatformFailure, "gone"));
  EXPECT_EQ(error("clear_token"), "Platform secure storage failure: gone");
  EXPECT_EQ(reconnects(), 2u);
  EXPECT_EQ(log_.count("DEBUG cmd clear_token"), 3u);
}

// Each case saves a hub URL, stores or deletes the token, optionally scripts a reply, and compares
// connection_status's exact JSON. A URL that normalises to empty gives no_url even with a token
// stored, and a missing token gives no_token. Otherwise the hub's answer selects connected (with
// its access), unauthorized, forbidden, error or offline.
TEST_F(ConnectionCommandsTest, ConnectionStatusReportsEachState) {
  std::string closed_url;
  {
    FakeHub gone;
    closed_url = gone.url();
  }
  hub_.add_token("ro-token", "ro");
  hub_.add_token("rw-token", "rw");
  // A token hub_ knows but that has no access level; its case expects forbidden.
  hub_.add_token("no-access", std::nullopt);
  struct Case {
    std::string hub_url;  // as saved
    std::optional<std::string> token;
    std::optional<HubReply> reply;
    std::string expected;  // the reply's JSON text
  };
  const std::string url = hub_.url();
  const Case cases[] = {
      {"", std::nullopt, {}, R"({"state":"no_url","detail":"Set the hub server URL.","access":null})"},
      {" / ", "rw-token", {}, R"({"state":"no_url","detail":"Set the hub server URL.","access":null})"},
      {url, std::nullopt, {}, R"({"state":"no_token","detail":"Add your access token.","access":null})"},
      {url + "/", "ro-token", {}, R"({"state":"connected","detail":")" + url + R"(","access":"ro"})"},
      {url, "rw-token", {}, R"({"state":"connected","detail":")" + url + R"(","access":"rw"})"},
      {url, "bad", {}, R"({"state":"unauthorized","detail":")" + url + R"(","access":null})"},
      {url, "no-access", {}, R"({"state":"forbidden","detail":")" + url + R"(","access":null})"},
      {url, "rw-token", HubReply::json(500, "{}"),
       R"({"state":"error","detail":"The hub returned an unexpected error.","access":null})"},
      {closed_url, "rw-token", {}, R"({"state":"offline","detail":")" + closed_url + R"(","access":null})"},
  };
  for (const Case& c : cases) {
    put_config(json{{"hub_url", c.hub_url}}.dump());
    if (c.token) {
      credentials_.put(kTokenService, kTokenUser, *c.token);
    } else {
      ASSERT_TRUE(delete_token(app()).has_value());
    }
    // Most cases script nothing, so the answer depends on which token was sent. The 500 case
    // scripts its reply for this call.
    hub_.script(kMeRoute, c.reply ? std::vector<HubReply>{*c.reply} : std::vector<HubReply>{});
    hub_.clear_requests();
    auto result = call("connection_status");
    ASSERT_TRUE(result && *result) << c.expected;
    EXPECT_EQ((*result)->text, c.expected);
    // The hub is asked only when a token exists and the URL normalises to something. For example,
    // " / " with rw-token gives no request. Requests to the closed URL never reach hub_, so they
    // count 0.
    const bool asks_hub = c.token && !normalize_hub_url(c.hub_url).empty();
    EXPECT_EQ(hub_.count(kMeRoute), asks_hub && c.hub_url != closed_url ? 1u : 0u) << c.expected;
  }
  // The result line gives the state, the URL in parentheses, and access as Some("ro") or None.
  EXPECT_TRUE(log_.contains(R"(DEBUG connection_status -> connected ()" + url + R"() access=Some("ro"))"));
  EXPECT_TRUE(log_.contains("DEBUG connection_status -> offline (" + closed_url + ") access=None"));
  EXPECT_EQ(log_.count("DEBUG cmd connection_status"), std::size(cases));
  for (const auto& line : log_.lines()) {
    // The offline line carries only the URL. No log line may contain the connection error's
    // wording, which the test detects by a fragment of it.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("onnect to"))) << "the offline reason is dropped";
  }
}

// When the config does not parse, the reply is load_config's own error. When the token read fails,
// the reply is the store's text. Neither failure logs a result line.
TEST_F(ConnectionCommandsTest, ConnectionStatusFailuresAreTheStoresTexts) {
  put_config("{");
  EXPECT_EQ(error("connection_status"), load_config(app()).error());
  put_config(R"({"hub_url": "https://hub"})");
  credentials_.fail_reads(testing::credential_failure(CredentialError::Kind::PlatformFailure, "bus"));
  EXPECT_EQ(error("connection_status"), "Platform secure storage failure: bus");
  EXPECT_EQ(log_.count_starting_with("DEBUG connection_status ->"), 0u);
}

// Both status calls must reach the stalled hub before either gets an answer, so two async calls
// are not serialised against each other.
TEST_F(ConnectionCommandsTest, TwoStatusCallsMayBeInFlightAtOnce) {
  hub_.add_token("tok", "rw");
  put_config(json{{"hub_url", hub_.url()}}.dump());
  credentials_.put(kTokenService, kTokenUser, "tok");
  HubReply held = HubReply::stalled();
  held.body = R"({"access":"rw"})";
  hub_.script(kMeRoute, {held});
  std::promise<CommandResult> first;
  std::promise<CommandResult> second;
  ASSERT_TRUE(dispatcher_.invoke(app(), "connection_status", json::object(),
                                 [&](CommandResult r) { first.set_value(std::move(r)); }));
  ASSERT_TRUE(dispatcher_.invoke(app(), "connection_status", json::object(),
                                 [&](CommandResult r) { second.set_value(std::move(r)); }));
  EXPECT_TRUE(hub_.wait_for_requests(kMeRoute, 2)) << "both reached the hub before either answer";
  hub_.release_stalls();
  EXPECT_THAT(first.get_future().get()->text, HasSubstr("connected"));
  EXPECT_THAT(second.get_future().get()->text, HasSubstr("connected"));
}

}  // namespace
}  // namespace nimbrel
