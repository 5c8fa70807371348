/*
 * SetUp makes a private temporary directory, remembers the six HOME and XDG variables, and points
 * five of them at subdirectories it creates. It sets XDG_RUNTIME_DIR only when the session has
 * none. TearDown puts each variable back, unsetting those that were absent, then removes the tree.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nimbrel::testing {
namespace {

constexpr const char* kVariables[] = {"HOME",          "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                      "XDG_STATE_HOME", "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR"};

}  // namespace

void SandboxedTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the directory it created.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  for (const char* name : kVariables) {
    const char* old = std::getenv(name);
    // A missing variable is stored as nullopt so TearDown can unset it rather than set it to an
    // empty value.
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  const std::pair<const char*, const char*> layout[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_CACHE_HOME", "home/.cache"},
  };
  for (auto [name, sub] : layout) {
    std::filesystem::create_directories(root_ / sub);
    ::setenv(name, (root_ / sub).c_str(), 1);
  }
  // Keep the session's runtime directory when a desktop session provides
  // one (the D-Bus and keyring sockets live there); else use our own.
  if (!saved_env_["XDG_RUNTIME_DIR"]) {
    std::filesystem::create_directories(root_ / "run");
    // The XDG base directory rules require the runtime directory to be owned by the user with mode
    // 0700.
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
}

void SandboxedTest::TearDown() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The error_code overloads keep a failing cleanup from throwing out of TearDown.
  std::error_code ec;
  // Make read-only leftovers removable before cleaning up.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner permissions lets remove_all enter and delete entries the test left read-only.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root_, ec);
}

AppPaths SandboxedTest::app_paths() const {
  const std::string id(kAppIdentifier);
  return AppPaths{root_ / "home/.config" / id, root_ / "home/.local/share" / id,
                  root_ / "home/.local/state" / id / "logs"};
}

std::filesystem::path SandboxedTest::write_file(const std::filesystem::path& relative,
                                                std::string_view content) {
  // Absolute paths are used as given; relative ones land under the sandbox root.
  auto path = relative.is_absolute() ? relative : root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace nimbrel::testing
