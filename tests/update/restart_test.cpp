// A real restart: a copy of update_restart_probe installs a signed update
// over itself with install_update and execs it; the new version records
// what it finds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_hub_release.h"
#include "support/update_fixture.h"
#include "update/install.h"

extern char** environ;

namespace nimbrel {
namespace {

using testing::read_file;

class RestartTest : public testing::UpdateTest {
 protected:
  // Starts the program at path with args and the test's environment plus
  // extra, its standard error written to error_file when one is given.
  // Returns its process id, or -1.
  static pid_t spawn(const std::filesystem::path& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_environment,
                     const std::filesystem::path& error_file = {}) {
    std::vector<std::string> strings = {path.string()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(extra_environment);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!error_file.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    spawned_ = pid;
    return pid;
  }

  // The exit status of pid once it has ended; -1 when it did not exit
  // (a signal ended it).
  static int wait_for_exit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  static int run(const std::filesystem::path& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_environment) {
    return wait_for_exit(spawn(path, args, extra_environment));
  }

  // The probe's arguments for installing from this test's release server.
  std::vector<std::string> probe_arguments(const std::filesystem::path& state) {
    return {server().endpoint(), server().ca_file().string(), server().key().public_key_setting(),
            state.string()};
  }

  static inline pid_t spawned_ = 0;
};

TEST_F(RestartTest, TheInstalledProgramReplacesTheProcessWithNoArgumentsSameEnvironmentAndNoDescriptors) {
  // The probe's copy is the running program; the release is the probe too,
  // with bytes of its own so that the two files differ.
  const std::filesystem::path folder = root() / "lab-pc" / "bin";
  testing::InstalledCopy running(folder, NIMBREL_RESTART_PROBE);
  const std::string package = running.original_bytes() + "\nrelease 9.0.0\n";
  server().publish("9.0.0", package, testing::SignatureForm::Prehashed);
  const std::filesystem::path record = root() / "record.json";
  const std::filesystem::path state = root() / "state";

  const int status = run(running.path(),
                         {server().endpoint(), server().ca_file().string(),
                          server().key().public_key_setting(), state.string()},
                         {"NIMBREL_PROBE_RECORD=" + record.string(), "NIMBREL_PROBE_MARK=kept"});

  ASSERT_EQ(status, 0) << "the new version did not run to its end";
  auto seen = nlohmann::json::parse(read_file(record));
  EXPECT_EQ(seen["pid"], spawned_) << "exec keeps the process";
  EXPECT_EQ(seen["argc"], 1);
  EXPECT_EQ(seen["argv0"], running.path().string());
  EXPECT_EQ(seen["exe"], running.path().string());
  EXPECT_EQ(seen["mark"], "kept");
  EXPECT_EQ(seen["descriptors"], nlohmann::json::array({0, 1, 2}))
      << "the log file, the database and the careless descriptor stay behind";

  EXPECT_EQ(running.bytes(), package);
  EXPECT_EQ(running.mode(), 0755u);
  EXPECT_EQ(running.entries(), std::vector<std::string>{"nimbrel"});
  const std::string log = read_file(state / "logs" / "nimbrel.log");
  EXPECT_NE(log.find("[nimbrel_lib][INFO] update installed; restarting\n"), std::string::npos) << log;
}

// A copy of the program killed during its download leaves the file behind;
// while it was still downloading, another copy's cleanup left the file
// alone; the next install removes it.
TEST_F(RestartTest, AKilledDownloadIsRemovedByTheNextInstallAndALiveOneIsNot) {
  const std::filesystem::path folder = root() / "lab-pc" / "bin";
  testing::InstalledCopy running(folder, NIMBREL_RESTART_PROBE);
  const std::string package = running.original_bytes() + "\nrelease 9.0.0\n";
  server().serve_manifest("9.0.0", server().key().sign(package, testing::SignatureForm::Prehashed));
  testing::HubReply held = testing::HubReply::json(200, package);
  held.content_type = "application/octet-stream";
  held.stall_body = true;
  server().serve_package(held);

  const pid_t downloading = spawn(running.path(), probe_arguments(root() / "first"), {});
  ASSERT_GT(downloading, 0);
  // Its file exists and is locked before the request goes out.
  ASSERT_TRUE(server().hub().wait_for_requests(testing::kPackageRoute, 1));
  const auto during = running.entries();
  ASSERT_EQ(during.size(), 2u);
  const std::string download = during[0];
  EXPECT_TRUE(download.starts_with(".nimbrel.update-")) << download;
  EXPECT_TRUE(remove_leftover_downloads(running.path()).empty()) << "a download in progress is left alone";
  EXPECT_EQ(running.entries(), during);

  ASSERT_EQ(::kill(downloading, SIGKILL), 0);
  EXPECT_EQ(wait_for_exit(downloading), -1);
  EXPECT_EQ(running.entries(), during) << "a killed download leaves its file";

  server().serve_package(package);
  const std::filesystem::path record = root() / "record.json";
  const std::filesystem::path state = root() / "second";
  ASSERT_EQ(run(running.path(), probe_arguments(state), {"NIMBREL_PROBE_RECORD=" + record.string()}), 0)
      << "the next install did not run to its end";
  EXPECT_EQ(running.entries(), std::vector<std::string>{"nimbrel"});
  EXPECT_EQ(running.bytes(), package);
  const std::string log = read_file(state / "logs" / "nimbrel.log");
  EXPECT_NE(log.find("[nimbrel_lib][INFO] update: removed an unfinished download " +
                     (folder / download).string() + "\n"),
            std::string::npos)
      << log;
}

// The running program's file deleted while the program runs: the install
// is refused with a plain reply, and nothing appears under another name.
TEST_F(RestartTest, AProgramWhoseFileWasDeletedRefusesToInstall) {
  const std::filesystem::path folder = root() / "lab-pc" / "bin";
  testing::InstalledCopy running(folder, NIMBREL_RESTART_PROBE);
  const std::string package = running.original_bytes() + "\nrelease 9.0.0\n";
  server().serve_package(package);
  testing::HubReply manifest = testing::HubReply::json(
      200, testing::release_manifest("9.0.0", server().package_url(),
                                     server().key().sign(package, testing::SignatureForm::Prehashed)));
  manifest.stall = true;
  server().serve_manifest(manifest);
  const std::filesystem::path errors = root() / "stderr.txt";

  const pid_t pid = spawn(running.path(), probe_arguments(root() / "state"), {}, errors);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server().hub().wait_for_requests(testing::kManifestRoute, 1));
  std::filesystem::remove(running.path());
  server().hub().release_stalls();

  EXPECT_EQ(wait_for_exit(pid), 3) << "install_update did not reply";
  EXPECT_EQ(read_file(errors),
            "install_update replied: the running program's file " + running.path().string() +
                " was deleted or replaced; start the program again before installing an update\n");
  EXPECT_TRUE(running.entries().empty()) << "nothing installed, nothing left behind";
  EXPECT_EQ(server().hub().count(testing::kPackageRoute), 0u);
}

}  // namespace
}  // namespace nimbrel
