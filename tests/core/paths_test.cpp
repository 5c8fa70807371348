/*
 * Tests resolve_app_paths in the sandbox's environment, where HOME and the XDG variables point
 * under root(): config, data and state directories follow XDG, and unset or relative values fall
 * back to HOME. It also checks that an App starts with empty shared slots, creates its config
 * directory only when asked, and emits events to the given sink, and that ensure_dir reports a
 * system error.
 */
#include "core/paths.h"

#include <cstdlib>

#include "core/app.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

using PathsTest = testing::SandboxedTest;

TEST_F(PathsTest, FollowsXdgVariables) {
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->config_dir, root() / "home/.config/com.quessel.nimbrel");
  EXPECT_EQ(paths->data_dir, root() / "home/.local/share/com.quessel.nimbrel");
  // Logs live in a logs subdirectory of the state directory.
  EXPECT_EQ(paths->log_dir, root() / "home/.local/state/com.quessel.nimbrel/logs");
}

TEST_F(PathsTest, FallsBackToHomeWhenXdgIsUnsetOrRelative) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "relative/share", 1);
  ::unsetenv("XDG_STATE_HOME");
  // A relative XDG_DATA_HOME is ignored just like an unset one, so all three directories land
  // under HOME.
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->config_dir, root() / "home/.config/com.quessel.nimbrel");
  EXPECT_EQ(paths->data_dir, root() / "home/.local/share/com.quessel.nimbrel");
  EXPECT_EQ(paths->log_dir, root() / "home/.local/state/com.quessel.nimbrel/logs");
}

TEST_F(PathsTest, FailsWithoutHomeOrXdg) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto paths = resolve_app_paths();
  ASSERT_FALSE(paths);
  // With neither HOME nor XDG_CONFIG_HOME set, resolution fails and the error names the variable.
  EXPECT_NE(paths.error().find("XDG_CONFIG_HOME"), std::string::npos);
}

TEST_F(PathsTest, AppSlotsAreEmptyUntilSetAndDirectoriesAreCreatedOnDemand) {
  testing::RecordingSink sink;
  App app(app_paths(), sink, {});
  EXPECT_EQ(app.db(), nullptr);
  EXPECT_EQ(app.scan_reset(), nullptr);
  EXPECT_EQ(app.reconnect_signal(), nullptr);

  auto reset = std::make_shared<ScanReset>();
  app.set_scan_reset(reset);
  EXPECT_EQ(app.scan_reset(), reset);

  // The sandbox does not create config_dir; the first config_dir() call creates it.
  EXPECT_FALSE(std::filesystem::exists(app_paths().config_dir));
  auto dir = app.config_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(std::filesystem::is_directory(*dir));

  ASSERT_TRUE(app.emit(kFilesChanged));
  EXPECT_EQ(sink.count("files-changed"), 1u);
  // An event with no payload is recorded as the JSON text null.
  EXPECT_EQ(sink.events()[0].second, "null");
}

TEST_F(PathsTest, DirectoryThatCannotBeCreatedGivesSystemText) {
  write_file("blocker", "x");
  // A regular file in the path blocks creation, and the system error text is not empty.
  auto dir = ensure_dir(root() / "blocker" / "sub");
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().empty());
}

}  // namespace
}  // namespace nimbrel
