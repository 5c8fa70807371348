// A real restart: a copy of update_restart_probe installs a signed update
// over itself with install_update and execs it; the new version records
// what it finds.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_hub_release.h"
#include "support/update_fixture.h"

extern char** environ;

namespace nimbrel {
namespace {

using testing::read_file;

class RestartTest : public testing::UpdateTest {
 protected:
  // Runs the program at path with args and the test's environment plus
  // extra; returns its exit status, or -1.
  static int run(const std::filesystem::path& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_environment) {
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

    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    spawned_ = pid;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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

}  // namespace
}  // namespace nimbrel
