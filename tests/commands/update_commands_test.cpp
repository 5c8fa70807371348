#include "commands/update_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <fmt/format.h>

#include "build_info.h"
#include "commands/dispatcher.h"
#include "support/fake_hub_release.h"
#include "support/log_capture.h"
#include "support/unprivileged_files.h"
#include "support/update_fixture.h"
#include "update/minisign.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::HubReply;
using testing::MinisignKeyPair;
using testing::SignatureForm;
using testing::kPackageRoute;

class UpdateCommandsTest : public testing::UpdateTest {
 protected:
  // Runs one command of the table to its reply; the caller's thread is free
  // until `started` returns.
  CommandResult call(Dispatcher& dispatcher, std::string_view name,
                     const std::function<void()>& started = {}) {
    std::promise<CommandResult> reply;
    auto replied = reply.get_future();
    EXPECT_TRUE(dispatcher.invoke(app(), name, json::object(),
                                  [&reply](CommandResult r) { reply.set_value(std::move(r)); }));
    if (started) started();
    return replied.get();
  }
  // The same with the update commands alone, with the given settings.
  CommandResult call(std::string_view name, UpdaterConfig config) {
    Dispatcher dispatcher;
    register_update_commands(dispatcher, std::move(config));
    return call(dispatcher, name);
  }
  CommandResult call(std::string_view name) { return call(name, config()); }
};

TEST_F(UpdateCommandsTest, BothAreRegisteredAsAsyncCommands) {
  Dispatcher dispatcher;
  register_commands(dispatcher);
  EXPECT_TRUE(dispatcher.contains("check_for_update"));
  EXPECT_TRUE(dispatcher.contains("install_update"));

  // Async: the body runs on a thread of its own, so a manifest that is
  // held back does not hold the caller.
  server().serve_manifest(HubReply::stalled());
  Dispatcher own;
  register_update_commands(own, config());
  auto reply = call(own, "check_for_update", [&] {
    EXPECT_TRUE(server().hub().wait_for_requests(testing::kManifestRoute, 1));
    server().hub().release_stalls();
  });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "syntax error while parsing value - unexpected end of input; expected '[', "
                           "'{', or a literal at line 1 column 0")
      << "an empty 200 is no manifest";
}

TEST_F(UpdateCommandsTest, CheckRepliesWithTheNewerVersionAndLogsIt) {
  testing::LogCapture log("nimbrel_lib");
  server().serve_manifest("1.6.0", "c2ln");

  auto reply = call("check_for_update");

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, R"("1.6.0")");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG cmd check_for_update",
                                                   "INFO update available: 1.6.0 (current 1.5.0)"}));
}

TEST_F(UpdateCommandsTest, TheSameOrAnOlderVersionIsNoUpdate) {
  for (const char* version : {"1.5.0", "1.4.2", "1.5.0-rc.9"}) {
    testing::LogCapture log("nimbrel_lib");
    server().serve_manifest(version, "c2ln");

    auto checked = call("check_for_update");
    ASSERT_TRUE(checked) << version << ": " << checked.error();
    EXPECT_EQ(checked->text, "null") << version;
    EXPECT_EQ(log.take(), (std::vector<std::string>{"DEBUG cmd check_for_update",
                                                    "DEBUG no update available"}))
        << version;

    auto installed = call("install_update");
    ASSERT_FALSE(installed) << version;
    EXPECT_EQ(installed.error(), "No update available.") << version;
    EXPECT_EQ(log.take(), std::vector<std::string>{"INFO cmd install_update: downloading"}) << version;
    EXPECT_EQ(server().hub().count(kPackageRoute), 0u);
    expect_untouched(version);
  }
}

TEST_F(UpdateCommandsTest, ACheckThatFailsRepliesWithTheTextAndLogsOnlyItsEntry) {
  testing::LogCapture log("nimbrel_lib");
  auto config = this->config();
  config.endpoint = "https://127.0.0.1:1/latest.json";  // nothing listens there

  auto reply = call("check_for_update", config);

  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to connect to 127.0.0.1 port 1 ") &&
              reply.error().ends_with(": Couldn't connect to server"))
      << reply.error();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG cmd check_for_update"});
}

TEST_F(UpdateCommandsTest, TheBuildsPlaceholderEndpointFailsWithTheNetworksText) {
  if (std::string_view(build::kUpdateEndpoint) != "https://updates.nimbrel.invalid/latest.json") {
    GTEST_SKIP() << "built with a real endpoint, which this test must not ask";
  }
  Dispatcher dispatcher;
  register_commands(dispatcher);
  auto result = call(dispatcher, "check_for_update");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Couldn't resolve host name: Could not resolve host: updates.nimbrel.invalid");
}

TEST_F(UpdateCommandsTest, InstallReplacesTheExecutableAndRestartsIt) {
  testing::LogCapture log("nimbrel_lib");
  const std::string package = new_program();
  server().publish("1.6.0", package);

  auto reply = call("install_update");

  EXPECT_EQ(installed().bytes(), package);
  EXPECT_EQ(installed().mode(), 0755u);
  EXPECT_EQ(installed().entries(), std::vector<std::string>{"nimbrel"});
  EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{installed().path()});
  // The test's restart returns where exec would not; the command then
  // reports that the new program did not start.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the installed update did not start");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO cmd install_update: downloading");
  EXPECT_TRUE(lines[1].starts_with(fmt::format("INFO update downloaded: {} bytes in ", package.size())))
      << lines[1];
  EXPECT_EQ(lines[2], "INFO update installed; restarting");
}

TEST_F(UpdateCommandsTest, ARestartThatFailsRepliesWithItsText) {
  server().publish("1.6.0", new_program());
  auto config = this->config();
  config.restart = [](const std::filesystem::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("cannot start /opt/nimbrel: Exec format error"));
  };
  auto reply = call("install_update", config);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "cannot start /opt/nimbrel: Exec format error");
}

TEST_F(UpdateCommandsTest, EveryFailureRepliesWithItsTextAndLeavesTheProgramAsItWas) {
  const std::string package = new_program();
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string text_file = "#!/bin/sh\necho not a program\n";
  const auto other_key = MinisignKeyPair::generate();

  struct Case {
    const char* what;
    std::function<void(UpdaterConfig&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"an http endpoint",
       [&](UpdaterConfig& c) { c.endpoint = "http://127.0.0.1:1/latest.json"; },
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"no endpoint", [&](UpdaterConfig& c) { c.endpoint.clear(); },
       "Updater does not have any endpoints set."},
      {"a manifest that is not JSON",
       [&](UpdaterConfig&) { server().serve_manifest(HubReply::json(200, "<html>moved</html>")); },
       "syntax error while parsing value - invalid literal; last read: '<' at line 1 column 0"},
      {"a manifest of another shape",
       [&](UpdaterConfig&) { server().serve_manifest(HubReply::json(200, R"({"version":"1.6.0"})")); },
       "Could not fetch a valid release JSON from the remote"},
      {"a manifest that never ends",
       [&](UpdaterConfig&) {
         server().serve_manifest(
             HubReply::endless(200, testing::json_object_without_end(R"("version":"1.6.0")"),
                               std::string(64 * 1024, 'x')));
       },
       "Could not fetch a valid release JSON from the remote"},
      {"no manifest (404)",
       [&](UpdaterConfig&) { server().serve_manifest(HubReply::json(404, R"({"error":"not found"})")); },
       "Could not fetch a valid release JSON from the remote"},
      {"no entry for this machine",
       [&](UpdaterConfig&) {
         server().serve_manifest(HubReply::json(
             200, testing::release_manifest("1.6.0", server().package_url(), "c2ln", "darwin-aarch64")));
       },
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"no package (404)",
       [&](UpdaterConfig&) {
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(HubReply::json(404, "gone"));
       },
       "Download request failed with status: 404"},
      {"a package changed by one byte",
       [&](UpdaterConfig&) {
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(tampered);
       },
       "the update's signature does not match the downloaded package"},
      {"a package signed by another key",
       [&](UpdaterConfig&) {
         server().serve_manifest("1.6.0", other_key.sign(package, SignatureForm::Legacy));
         server().serve_package(package);
       },
       "the update was signed with another key: key id " + key_id_text(other_key.key_id()) +
           " instead of the configured " + key_id_text(server().key().key_id())},
      {"a signed text file", [&](UpdaterConfig&) { server().publish("1.6.0", text_file); },
       "invalid updater binary format"},
      {"an http package URL",
       [&](UpdaterConfig&) {
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed),
                                 "http://127.0.0.1:1/nimbrel");
       },
       "The update package URL must use a secure protocol like `https`."},
      {"no public key in the build",
       [&](UpdaterConfig& c) {
         server().publish("1.6.0", package);
         c.pubkey.clear();
       },
       "Updater does not have a public key set, so no update can be verified."},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("nimbrel_lib");
    auto config = this->config();
    c.arrange(config);
    auto reply = call("install_update", config);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
    expect_untouched(c.what);
    EXPECT_EQ(log.count_starting_with("INFO update installed"), 0u) << c.what;
  }
}

TEST_F(UpdateCommandsTest, AFolderTheUserMayNotWriteToFailsBeforeTheDownload) {
  server().publish("1.6.0", new_program());
  ASSERT_EQ(::chmod(installed().folder().c_str(), 0555), 0);
  CommandResult reply;
  {
    // The tests may run as root, whom permission bits do not stop.
    testing::UnprivilegedFiles as_a_user;
    reply = call("install_update");
  }
  ::chmod(installed().folder().c_str(), 0755);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to install package");
  expect_untouched("unwritable folder");
  EXPECT_EQ(server().hub().count(kPackageRoute), 0u);
}

}  // namespace
}  // namespace nimbrel
