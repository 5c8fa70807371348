#pragma once
// The updater's world in one fixture: a sandbox, the fake release server
// over HTTPS (trusted through the App's test CA), a copy of a small program
// standing in for the running executable, and an updater configuration
// pointing at both, whose restart only records the call.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/event_sink.h"
#include "core/file_descriptor.h"
#include "support/fake_hub_release.h"
#include "support/sandbox.h"
#include "update/updater_config.h"

namespace nimbrel::testing {

// "The running executable": a copy of a small real program in a folder of
// its own.
class InstalledCopy {
 public:
  InstalledCopy(const std::filesystem::path& folder, const std::filesystem::path& original)
      : folder_(folder), path_(folder / "nimbrel") {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(original, path_);
    original_bytes_ = bytes();
  }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::string bytes() const { return read_file(path_); }
  const std::string& original_bytes() const { return original_bytes_; }
  unsigned mode() const {
    struct stat info {};
    ::stat(path_.c_str(), &info);
    return info.st_mode & 07777;
  }
  // Every name in the folder, sorted: a left-over download shows here.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // "Starts" the copy as it is now: holds it open, as a running process
  // holds its executable, and returns the link to it that the updater
  // reads in place of /proc/self/exe. Open until the copy goes.
  std::filesystem::path start() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << path_;
      return {};
    }
    running_.emplace_back(fd);
    return "/proc/self/fd/" + std::to_string(fd);
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::string original_bytes_;
  std::vector<FileDescriptor> running_;
};

class UpdateTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    app_.emplace(app_paths(), sink_, PlatformServices{});
    app_->set_test_ca_file(server_.ca_file());
    installed_.emplace(root() / "opt" / "nimbrel", "/bin/true");
  }

  App& app() { return *app_; }
  FakeReleaseServer& server() { return server_; }
  InstalledCopy& installed() { return *installed_; }

  // The package a release offers: another small program of this machine.
  static std::string new_program() { return read_file("/bin/false"); }

  // Each configuration is that of the copy as it is when this is called.
  UpdaterConfig config() {
    UpdaterConfig config;
    config.endpoint = server_.endpoint();
    config.pubkey = server_.key().public_key_setting();
    config.current_version = SemanticVersion{1, 5, 0, "", ""};
    config.program_link = installed_->start();
    config.restart = [this](const std::filesystem::path& executable) -> std::expected<void, std::string> {
      std::lock_guard lock(restarts_mutex_);
      restarts_.push_back(executable);
      return {};
    };
    return config;
  }

  std::vector<std::filesystem::path> restarts() {
    std::lock_guard lock(restarts_mutex_);
    return restarts_;
  }

  // The running program as it was: same bytes, and nothing else in its folder.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(installed_->bytes(), installed_->original_bytes()) << what;
    EXPECT_EQ(installed_->entries(), std::vector<std::string>{"nimbrel"}) << what;
    EXPECT_TRUE(restarts().empty()) << what;
  }

 private:
  NullEventSink sink_;
  FakeReleaseServer server_;
  std::optional<App> app_;
  std::optional<InstalledCopy> installed_;
  std::mutex restarts_mutex_;
  std::vector<std::filesystem::path> restarts_;
};

}  // namespace nimbrel::testing
