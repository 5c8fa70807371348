#pragma once
// A test fixture that gives each test its own temporary directory and points
// HOME and every XDG base directory into it, so nothing the code under test
// writes (config, database, logs, WebKit caches) reaches the real home.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/app.h"

namespace nimbrel::testing {

class SandboxedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  // The application directories under the sandbox (not created yet).
  AppPaths app_paths() const;

  // Writes a file (creating parents) and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view content);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace nimbrel::testing
