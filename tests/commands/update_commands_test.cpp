/*
 * Tests check_for_update and install_update as asynchronous dispatcher commands, run against the
 * fixture's local hub that serves a manifest and a package. Each test first arranges the hub's
 * replies and a copy of the fixture's UpdaterConfig, then registers the commands with that config,
 * then waits for the reply through a promise. Besides the reply text, the tests check the log
 * lines, the installed program's file and folder, the restarts requested and how often the package
 * route was hit. Every failure must leave the installed file as it was, and the download limits
 * must end oversized, endless or slow packages with a plain error.
 */
#include "commands/update_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "build_info.h"
#include "commands/dispatcher.h"
#include "support/fake_hub_release.h"
#include "support/log_capture.h"
#include "support/unprivileged_files.h"
#include "support/update_fixture.h"
#include "update/minisign.h"
#include "update/updater_config.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::HubReply;
using testing::MinisignKeyPair;
using testing::SignatureForm;
using testing::kPackageRoute;

// Adds a bounded, blocking wrapper around the dispatcher's callback-based invoke.
class UpdateCommandsTest : public testing::UpdateTest {
 protected:
  // Runs one command of the table to its reply; the caller's thread is free
  // until `started` returns.
  // The wait is bounded so that a download that never ends fails the test
  // instead of holding it.
  CommandResult call(Dispatcher& dispatcher, std::string_view name,
                     const std::function<void()>& started = {}) {
    // The promise is shared with the callback, so it stays alive if the command replies after call
    // has already given up on the timeout.
    auto reply = std::make_shared<std::promise<CommandResult>>();
    auto replied = reply->get_future();
    // invoke must report the command as found and started; the reply itself arrives later through
    // the callback.
    EXPECT_TRUE(dispatcher.invoke(app(), name, json::object(),
                                  [reply](CommandResult r) { reply->set_value(std::move(r)); }));
    // started runs while the command is still in flight. Tests use it to act mid-request, for
    // example to release a stalled reply.
    if (started) started();
    if (replied.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return std::unexpected(fmt::format("{} gave no reply within 60 s", name));
    }
    return replied.get();
  }
  // The same with the update commands alone, with the given settings.
  CommandResult call(std::string_view name, UpdaterConfig config) {
    // A fresh dispatcher holding only the update commands, so the config under test is the one
    // they use.
    Dispatcher dispatcher;
    register_update_commands(dispatcher, std::move(config));
    return call(dispatcher, name);
  }
  CommandResult call(std::string_view name) { return call(name, config()); }
};

TEST_F(UpdateCommandsTest, BothAreRegisteredAsAsyncCommands) {
  Dispatcher dispatcher;
  // The full command table includes both update commands.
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
  // The reply is the newer version encoded as a JSON string, with its quotes.
  EXPECT_EQ(reply->text, R"("1.6.0")");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG cmd check_for_update",
                                                   "INFO update available: 1.6.0 (current 1.5.0)"}));
}

TEST_F(UpdateCommandsTest, TheSameOrAnOlderVersionIsNoUpdate) {
  // An equal version, an older one and a prerelease of the current 1.5.0 all rank no higher, so
  // check replies null.
  for (const char* version : {"1.5.0", "1.4.2", "1.5.0-rc.9"}) {
    testing::LogCapture log("nimbrel_lib");
    server().serve_manifest(version, "c2ln");

    auto checked = call("check_for_update");
    ASSERT_TRUE(checked) << version << ": " << checked.error();
    EXPECT_EQ(checked->text, "null") << version;
    EXPECT_EQ(log.take(), (std::vector<std::string>{"DEBUG cmd check_for_update",
                                                    "DEBUG no update available"}))
        << version;

    // Install still logs its start, then refuses without ever requesting the package or touching
    // the program.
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
  // Nothing listens on port 1, so the connection fails. The middle of the network text varies, so
  // only its start and end are compared.
  config.endpoint = "https://127.0.0.1:1/latest.json";  // nothing listens there

  auto reply = call("check_for_update", config);

  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to connect to 127.0.0.1 port 1 ") &&
              reply.error().ends_with(": Couldn't connect to server"))
      << reply.error();
  // A failed check logs only its entry line, and no INFO line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG cmd check_for_update"});
}

TEST_F(UpdateCommandsTest, TheBuildsPlaceholderEndpointFailsWithTheNetworksText) {
  // The .invalid domain never resolves, so the build's placeholder endpoint gives a
  // name-resolution error. A build with a real endpoint skips the test instead of sending it a
  // request.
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
  // publish serves a manifest for 1.6.0 whose signature, made with the hub's key, matches this
  // package.
  const std::string package = new_program();
  server().publish("1.6.0", package);

  auto reply = call("install_update");

  EXPECT_EQ(installed().bytes(), package);
  // The new file replaces the old in place with mode 0755, and the folder holds only "nimbrel", so
  // no download file is left behind.
  EXPECT_EQ(installed().mode(), 0755u);
  EXPECT_EQ(installed().entries(), std::vector<std::string>{"nimbrel"});
  // The restart is requested once, with the installed path.
  EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{installed().path()});
  // The test's restart returns where exec would not; the command then
  // reports that the new program did not start.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the installed update did not start");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO cmd install_update: downloading");
  // The download duration varies, so only the byte count is checked.
  EXPECT_TRUE(lines[1].starts_with(fmt::format("INFO update downloaded: {} bytes in ", package.size())))
      << lines[1];
  EXPECT_EQ(lines[2], "INFO update installed; restarting");
}

TEST_F(UpdateCommandsTest, ARestartThatFailsRepliesWithItsText) {
  server().publish("1.6.0", new_program());
  auto config = this->config();
  // A restart that fails hands its own text back as the reply.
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
  // Flipping bit 0x20 of the middle byte changes exactly one byte and keeps the length, so only
  // the signature check can catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string text_file = "#!/bin/sh\necho not a program\n";
  // A second key whose signatures are valid in themselves but made by a different key id.
  const auto other_key = MinisignKeyPair::generate();

  struct Case {
    const char* what;
    std::function<void(UpdaterConfig&)> arrange;
    std::string error;
  };
  // Each arrange runs on a fresh copy of the config, after any earlier case's server settings, and
  // sets up one fault.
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
         // The object's closing brace never comes and padding streams without end. The reader must
         // stop on its own, and the result is reported like any invalid manifest.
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
         // The manifest lists only another platform. The error names the key this machine looked
         // for.
         server().serve_manifest(HubReply::json(
             200, testing::release_manifest("1.6.0", server().package_url(), "c2ln", "darwin-aarch64")));
       },
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"no package (404)",
       [&](UpdaterConfig&) {
         // The package route now answers 404 while the manifest is valid.
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(HubReply::json(404, "gone"));
       },
       "Download request failed with status: 404"},
      {"a package changed by one byte",
       [&](UpdaterConfig&) {
         // The same one-byte change is caught for both the prehashed and the legacy signature
         // forms.
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(tampered);
       },
       "the update's signature does not match the downloaded package"},
      {"a package changed by one byte, signed in the legacy form",
       [&](UpdaterConfig&) {
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Legacy));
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
         // The third argument overrides the package URL in the manifest, here with plain http.
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed),
                                 "http://127.0.0.1:1/nimbrel");
       },
       "The update package URL must use a secure protocol like `https`."},
      {"no public key in the build",
       [&](UpdaterConfig& c) {
         // The package and its signature are valid. Only the missing public key makes install
         // fail.
         server().publish("1.6.0", package);
         c.pubkey.clear();
       },
       "Updater does not have a public key set, so no update can be verified."},
  };
  // Each case gets its own log capture and config. It must fail with its exact text, keep the
  // program unchanged and never log a successful install.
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
  // The folder is made read-only. UnprivilegedFiles drops root's override for its scope, and the
  // mode is restored afterwards so later steps can write there.
  ASSERT_EQ(::chmod(installed().folder().c_str(), 0555), 0);
  CommandResult reply;
  {
    // The tests may run as root, whom permission bits do not stop.
    testing::UnprivilegedFiles as_a_user;
    reply = call("install_update");
  }
  ::chmod(installed().folder().c_str(), 0755);
  ASSERT_FALSE(reply);
  // The permission check comes first: the package route is never hit.
  EXPECT_EQ(reply.error(), "Failed to install package");
  expect_untouched("unwritable folder");
  EXPECT_EQ(server().hub().count(kPackageRoute), 0u);
}

// Downloads that would fill the disk or never end, leftovers of killed
// downloads, and a running program whose file has gone: each ends with a
// plain reply, leaves no download behind, changes the program's file only
// as the case says, and the commands go on answering.
TEST_F(UpdateCommandsTest, DownloadsAreBoundedAndInstallOnlyOverTheRunningFile) {
  // The small limit lets the cases send just one byte more than 64 KiB.
  constexpr std::uint64_t kSmallLimit = 64 * 1024;
  const std::string package = new_program();
  const std::string oversize(kSmallLimit + 1, 'x');
  const std::string replacement = "#!/bin/sh\necho a copy put in its place\n";
  const std::filesystem::path program = installed().path();
  // The text expected whenever the file at the program's path is gone or is no longer the running
  // one.
  const std::string gone = fmt::format(
      "the running program's file {} was deleted or replaced; start the program again before "
      "installing an update",
      program.string());

  // What a killed download leaves, and what only looks like it.
  const std::vector<std::string> decoys = {
      ".nimbrel.update-Ab12C",    // five characters
      ".nimbrel.update-Ab12Cd7",  // seven
      ".nimbrel.update-Ab_2Cd",   // not one of mkstemp's
      ".other.update-Ab12Cd",     // another program's
      "nimbrel.update-Ab12Cd",    // not hidden
      ".nimbrel.update-Ab12Ce",   // a folder
      ".nimbrel.update-Ab12Cf",   // a link to notes.txt
      "notes.txt",
  };
  auto leave_leftovers = [&] {
    const auto folder = installed().folder();
    // The one real leftover: half a package under a matching name, mode 0600. It must be gone
    // after the next install.
    write_file(folder / ".nimbrel.update-Ab12Cd", package.substr(0, package.size() / 2));
    ::chmod((folder / ".nimbrel.update-Ab12Cd").c_str(), 0600);
    for (const auto& name : decoys) {
      if (name == ".nimbrel.update-Ab12Ce") {
        std::filesystem::create_directory(folder / name);
      } else if (name == ".nimbrel.update-Ab12Cf") {
        std::filesystem::create_symlink(folder / "notes.txt", folder / name);
      } else {
        write_file(folder / name, "kept");
      }
    }
  };

  // The announced length is over the limit, and the body is never released. A client that waited
  // for the body would hit the 60 s bound, so only the length can end this case.
  HubReply announced = HubReply::json(200, oversize);
  announced.content_type = "application/octet-stream";
  announced.stall_body = true;  // never released: only the length may decide
  // No length is announced and 4 KiB chunks keep coming, so the limit must be enforced while
  // reading.
  HubReply unannounced = HubReply::endless(200, "", std::string(4096, 'x'));
  unannounced.content_type = "application/octet-stream";
  // A body sent in small, spaced pieces. It is slow enough to stay under 1 KiB/s across the 300 ms
  // window set in its case.
  HubReply trickle = HubReply::trickle(200, std::string(kSmallLimit, 'x'), std::chrono::milliseconds(10), 1);
  trickle.content_type = "application/octet-stream";
  // The real package, held back until the while_running step has swapped the program's file.
  HubReply held = HubReply::json(200, package);
  held.content_type = "application/octet-stream";
  held.stall_body = true;

  struct Case {
    const char* what;
    std::function<void(UpdaterConfig&)> arrange;
    std::function<void()> while_running;
    std::string error;
    std::vector<std::string> entries;        // the folder afterwards, sorted
    std::optional<std::string> program_bytes;  // nullopt: no file at the program's path
    bool package_requested;
  };
  // After the leftover case, the folder holds every decoy plus the program, listed sorted as
  // entries() returns them.
  std::vector<std::string> with_decoys = decoys;
  with_decoys.push_back("nimbrel");
  std::sort(with_decoys.begin(), with_decoys.end());
  const Case cases[] = {
      {"a package announced above the limit",
       [&](UpdaterConfig& c) {
         c.limits.max_package_bytes = kSmallLimit;
         server().serve_manifest("1.6.0", server().key().sign(oversize, SignatureForm::Prehashed));
         server().serve_package(announced);
       },
       {}, "the update package is larger than the limit of 64 KiB", {"nimbrel"},
       installed().original_bytes(), true},
      {"a package sent without its length that passes the limit",
       [&](UpdaterConfig& c) {
         c.limits.max_package_bytes = kSmallLimit;
         server().serve_manifest("1.6.0", server().key().sign(oversize, SignatureForm::Prehashed));
         server().serve_package(unannounced);
       },
       {}, "the update package is larger than the limit of 64 KiB", {"nimbrel"},
       installed().original_bytes(), true},
      {"a trickle, with a short window",
       [&](UpdaterConfig& c) {
         c.limits.slow_window = std::chrono::milliseconds(300);
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(trickle);
       },
       {}, "the update download was slower than 1 KiB/s for 300 ms", {"nimbrel"},
       installed().original_bytes(), true},
      {"leftovers of a killed download",
       [&](UpdaterConfig&) {
         leave_leftovers();
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(HubReply::json(404, "gone"));
       },
       {}, "Download request failed with status: 404", with_decoys, installed().original_bytes(), true},
      {"a running file that was deleted",
       [&](UpdaterConfig&) {
         // The running file is deleted before install, which must fail before downloading and
         // create nothing at the path.
         server().publish("1.6.0", package);
         std::filesystem::remove(program);
       },
       {}, gone, {}, std::nullopt, false},
      {"a running file replaced during the download",
       [&](UpdaterConfig&) {
         server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed));
         server().serve_package(held);
       },
       [&] {
         ASSERT_TRUE(server().hub().wait_for_requests(kPackageRoute, 1));
         write_file(installed().folder() / "new-copy", replacement);
         std::filesystem::rename(installed().folder() / "new-copy", program);
         server().hub().release_stalls();
       },
       gone, {"nimbrel"}, replacement, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the program as installed.
    std::filesystem::remove_all(installed().folder());
    std::filesystem::create_directories(installed().folder());
    write_file(program, installed().original_bytes());
    server().hub().clear_requests();
    auto config = this->config();
    c.arrange(config);
    Dispatcher dispatcher;
    register_update_commands(dispatcher, config);

    auto reply = call(dispatcher, "install_update", c.while_running);

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(installed().entries(), c.entries) << "no download stays behind, nothing else goes";
    if (c.program_bytes) {
      EXPECT_TRUE(testing::read_file(program) == *c.program_bytes) << "the program's file changed";
    } else {
      EXPECT_FALSE(std::filesystem::exists(program)) << "nothing is installed under another name";
    }
    EXPECT_EQ(server().hub().count(kPackageRoute), c.package_requested ? 1u : 0u);
    EXPECT_TRUE(restarts().empty());
    // The commands still answer.
    server().serve_manifest("1.6.0", "c2ln");
    auto checked = call(dispatcher, "check_for_update");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->text, R"("1.6.0")");
  }
}

}  // namespace
}  // namespace nimbrel
