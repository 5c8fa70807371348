/*
 * Tests the configuration store: reading the config file from the sandboxed config directory,
 * parsing and serialising its text, saving it back, and building the settings view's JSON.
 * ConfigTest builds an App over the sandbox paths in SetUp. load_config, save_config and
 * config_path take that App, while parse_config and serialize_config work on text alone. A table
 * of file contents pins either the loaded record or the exact error text, including line and
 * column. The writing tests pin the exact layout, check that a failed save leaves the old file and
 * no other entry, and check that a symlink and the file's permission bits survive a save.
 */
#include "store/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// The App is built only after SandboxedTest::SetUp has run, so app_ is an optional that stays
// empty until then; app() dereferences it and is valid only inside a test body.
class ConfigTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    app_.emplace(app_paths(), sink_, PlatformServices{});
  }

  const App& app() const { return *app_; }
  // Every test expects this one name, and config_dir_entries compares against it.
  fs::path config_file() const { return app_paths().config_dir / "config.json"; }
  fs::path put_config(std::string_view content) { return write_file(config_file(), content); }

  // Every entry of the configuration directory, to spot leftovers of a save.
  std::vector<std::string> config_dir_entries() const {
    std::vector<std::string> names;
    // Directory iteration order is unspecified, so callers compare only against a one-entry list;
    // the iterator throws if the directory does not exist.
    for (const auto& entry : fs::directory_iterator(app_paths().config_dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 protected:
  NullEventSink sink_;

 private:
  std::optional<App> app_;
};

// A default record with only hub_url changed, the shape most load and save cases expect.
NimbrelConfig with_hub(std::string url) {
  NimbrelConfig config;
  config.hub_url = std::move(url);
  return config;
}

// ---------------------------------------------------------------- reading

struct LoadCase {
  // Exactly one of record and error is checked: with a record the load must succeed and equal it,
  // otherwise the error must match exactly. The name becomes the test name with everything but
  // letters and digits dropped, so names must stay unique after stripping.
  const char* name;
  std::optional<std::string> content;  // none: no file at all
  std::optional<NimbrelConfig> record;  // the loaded record, or
  std::string error;                    // the exact error text
};

// The record the top-level array case yields: the array fills hub_url, folders and show_in_dock in
// field order, and autostart and debug_logging keep their defaults.
NimbrelConfig positional() {
  NimbrelConfig config;
  config.hub_url = "https://hub.lab";
  config.folders = {"/data/a"};
  config.show_in_dock = false;
  return config;
}

// Positions in the errors are 1-based lines and columns where the parser stopped. In {"autostart":
// true, "autostart": false} the second key spans columns 21 to 31, so the duplicate is reported at
// column 31. Numbers too large for a double are accepted under unknown keys but fail wherever a
// known field reads them. The limit of 5 elements matches the five fields of the record.
const LoadCase kLoadCases[] = {
    {"missing file gives the defaults", std::nullopt, NimbrelConfig{}, ""},
    {"empty object gives the defaults", "{}", NimbrelConfig{}, ""},
    {"one key, the rest defaults", R"({"hub_url": "https://hub.lab"})", with_hub("https://hub.lab"),
     ""},
    {"unknown keys are skipped whatever they hold",
     R"({"theme": {"dark": [1, {"x": null}]}, "hub_url": "h", "theme": 2})", with_hub("h"), ""},
    {"a known key twice", R"({"autostart": true, "autostart": false})", std::nullopt,
     "duplicate field `autostart` at line 1 column 31"},
    {"null is not absent", R"({"folders": null})", std::nullopt,
     "invalid type: null, expected a sequence at line 1 column 16"},
    {"empty file", "", std::nullopt,
     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
     "at line 1 column 0"},
    {"top-level array, missing values take defaults", R"(["https://hub.lab", ["/data/a"], false])",
     positional(), ""},
    {"top-level array with too many values", R"(["", [], true, true, true, 1])", std::nullopt,
     "invalid length 6, expected struct NimbrelConfig with at most 5 elements at line 1 column 29"},
    {"a number", "42", std::nullopt,
     "invalid type: integer `42`, expected struct NimbrelConfig at line 1 column 2"},
    {"a text", R"("x")", std::nullopt,
     "invalid type: string \"x\", expected struct NimbrelConfig at line 1 column 3"},
    {"not UTF-8", "{\"hub_url\": \"\xff\"}", std::nullopt, "stream did not contain valid UTF-8"},
    {"a flag given as text, on the third line",
     "{\n  \"hub_url\": \"https://hub\",\n  \"autostart\": \"yes\"\n}", std::nullopt,
     "invalid type: string \"yes\", expected a boolean at line 3 column 20"},
    {"a folder that is not a text", R"({"folders": ["/a", 7]})", std::nullopt,
     "invalid type: integer `7`, expected a string at line 1 column 20"},
    {"a map where a flag belongs", R"({"show_in_dock": {}})", std::nullopt,
     "invalid type: map, expected a boolean at line 1 column 18"},
    {"a trailing comma", R"({"hub_url": "x",})", std::nullopt,
     "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
     "column 17"},
    {"numbers too large for a double are skipped under unknown keys",
     R"({"theme": [1e400, {"x": -2E+999}], "hub_url": "h", "n": 1e999, "small": 1e-400})",
     with_hub("h"), ""},
    {"a number too large for a double where a flag belongs", R"({"autostart": 1e400})",
     std::nullopt, "number overflow parsing '1e400' at line 1 column 20"},
    {"a number too large for a double as a folder", R"({"folders": ["/a", -1E400]})",
     std::nullopt, "number overflow parsing '-1E400' at line 1 column 26"},
    {"a number too large for a double in an array's place", R"(["h", [], 1e400])", std::nullopt,
     "number overflow parsing '1e400' at line 1 column 16"},
    {"a number too large for a double alone", "1e400", std::nullopt,
     "number overflow parsing '1e400' at line 1 column 5"},
    {"a NUL byte after the value", std::string("{}\0", 3), std::nullopt,
     "trailing characters at line 1 column 3"},
    {"text after a NUL byte", std::string("{\"hub_url\": \"h\"}\n\0{}", 19), std::nullopt,
     "trailing characters at line 2 column 1"},
};

class LoadConfigTest : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfigTest, GivesRecordOrExactError) {
  const LoadCase& c = GetParam();
  // With no content no file is written, which exercises the path where the defaults are returned.
  if (c.content) put_config(*c.content);

  auto loaded = load_config(app());

  if (c.record) {
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *c.record);
  } else {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
  // Loading never writes: a missing file stays missing, and the directory
  // is there either way.
  EXPECT_EQ(fs::exists(config_file()), c.content.has_value());
  // The directory exists after the load even when the file does not, so loading creates the
  // directory.
  EXPECT_TRUE(fs::is_directory(app_paths().config_dir));
}

INSTANTIATE_TEST_SUITE_P(Files, LoadConfigTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& test_info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so "missing file gives the defaults" becomes
                           // "missingfilegivesthedefaults".
                           for (const char* p = test_info.param.name; *p != '\0'; ++p) {
                             // The cast is needed because std::isalnum on a negative char value is
                             // undefined behaviour.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST_F(ConfigTest, TextsKeepEscapesAndNonAscii) {
  auto loaded = parse_config(
      R"({"hub_url": "a\"b\\c\n\u00e9", "folders": ["C:\\Data\\GC", "/srv/Müller/😀"]})");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->hub_url, "a\"b\\c\n\xc3\xa9");
  EXPECT_EQ(loaded->folders, (std::vector<std::string>{"C:\\Data\\GC", "/srv/Müller/😀"}));
}

TEST_F(ConfigTest, UnreadableFileGivesSystemText) {
  // Reading then fails, and the error is the system's own text for that condition.
  fs::create_directories(config_file());  // a directory where the file belongs

  auto loaded = load_config(app());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Is a directory");
}

TEST_F(ConfigTest, DirectoryThatCannotBeCreatedFailsBothWays) {
  // A regular file where a parent directory should be; root cannot get past
  // that either, unlike permission bits.
  write_file("blocker", "");
  // The config directory would sit below a regular file, so creating it fails with "Not a
  // directory". config_path, load_config and save_config all report that text, so each of them
  // tries to create the directory before anything else.
  const App blocked(AppPaths{root() / "blocker" / "com.quessel.nimbrel", root(), root()}, sink_,
                    PlatformServices{});

  auto path = config_path(blocked);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Not a directory");
  auto loaded = load_config(blocked);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Not a directory");
  auto saved = save_config(blocked, NimbrelConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
}

// ---------------------------------------------------------------- writing

TEST_F(ConfigTest, WritesDefaultsWithEmptyListOnItsKeyLine) {
  // Two-space indentation, the empty folder list kept as [] on its key's line, and no newline
  // after the closing brace.
  ASSERT_TRUE(save_config(app(), NimbrelConfig{}));

  EXPECT_EQ(testing::read_file(config_file()),
            "{\n"
            "  \"hub_url\": \"\",\n"
            "  \"folders\": [],\n"
            "  \"show_in_dock\": true,\n"
            "  \"autostart\": true,\n"
            "  \"debug_logging\": true\n"
            "}");
}

TEST_F(ConfigTest, WritesFoldersOnePerLineWithBackslashesDoubled) {
  NimbrelConfig config;
  config.hub_url = "https://hub.lab/";
  config.folders = {"C:\\Instruments\\GC-2", "/srv/Müller/Ergebnisse"};
  config.show_in_dock = false;
  config.debug_logging = false;

  ASSERT_TRUE(save_config(app(), config));

  EXPECT_EQ(testing::read_file(config_file()),
            "{\n"
            "  \"hub_url\": \"https://hub.lab/\",\n"
            "  \"folders\": [\n"
            "    \"C:\\\\Instruments\\\\GC-2\",\n"
            "    \"/srv/Müller/Ergebnisse\"\n"
            "  ],\n"
            "  \"show_in_dock\": false,\n"
            "  \"autostart\": true,\n"
            "  \"debug_logging\": false\n"
            "}");
  // The written text must load back into an equal record.
  auto loaded = load_config(app());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, config);
}

TEST_F(ConfigTest, ControlCharactersAreEscapedAndReadBack) {
  NimbrelConfig config;
  config.hub_url = std::string("q\"\t\x01\x7f", 5);
  // The length 7 keeps the embedded NUL, which a plain literal would cut the string at.
  config.folders = {std::string("nul\0end", 7), "line\nbreak\r\b\f"};

  const std::string text = serialize_config(config);
  EXPECT_NE(text.find(R"("q\"\t\u0001)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nul\u0000end")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("line\nbreak\r\b\f")"), std::string::npos) << text;
  auto parsed = parse_config(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, config);
}

TEST_F(ConfigTest, SaveDropsKeysTheRecordDoesNotKnow) {
  // The unknown key "theme" is skipped on load, and a save writes only the record's fields, so it
  // is lost.
  put_config(R"({"theme": "dark", "hub_url": "https://old", "autostart": false})");

  auto config = load_config(app());
  ASSERT_TRUE(config) << config.error();
  config->hub_url = "https://new";
  ASSERT_TRUE(save_config(app(), *config));

  const std::string text = testing::read_file(config_file());
  EXPECT_EQ(text.find("theme"), std::string::npos) << text;
  NimbrelConfig expected = with_hub("https://new");
  expected.autostart = false;
  EXPECT_EQ(text, serialize_config(expected));
}

TEST_F(ConfigTest, FailedWriteLeavesOldFileAndNoTemporary) {
  NimbrelConfig old_config = with_hub("https://old");
  ASSERT_TRUE(save_config(app(), old_config));
  const std::string old_text = testing::read_file(config_file());

  // The tests run as root, which permission bits do not stop; a file-size
  // limit does, and makes the write fail the way a full disk would.
  struct rlimit saved {};
  // The old limit and SIGXFSZ handler are saved so both can be restored. They are restored before
  // any ASSERT, because an ASSERT failure returns early and would leave the process limited.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG ("File too large") instead of
  // killing the test process.
  auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // 16 bytes is far less than the serialised record, so the write fails part-way through.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto result = save_config(app(), with_hub("https://new.example.org/with/a/longer/path"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large");
  // The old text survives and only config.json remains, so nothing the failed save wrote is left
  // behind.
  EXPECT_EQ(testing::read_file(config_file()), old_text);
  EXPECT_EQ(config_dir_entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, DirectoryInTheFilesPlaceFailsSaveWithoutLeftovers) {
  // A non-empty directory now occupies the file's path; the save must fail with the system's text
  // and leave no other entry.
  fs::create_directories(config_file() / "inside");

  auto result = save_config(app(), NimbrelConfig{});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_EQ(config_dir_entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, SaveKeepsPermissionsAndSymlink) {
  const fs::path real = write_file("dotfiles/nimbrel.json", "{}");
  fs::create_directories(app_paths().config_dir);
  // The config path is a link to a file elsewhere, made owner-only right after.
  fs::create_symlink(real, config_file());
  ::chmod(real.c_str(), 0600);

  ASSERT_TRUE(save_config(app(), with_hub("https://linked")));

  // The link is still a link and its target holds the new text, so the save writes through to the
  // target rather than replacing the link. The target's mode is kept as well.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(testing::read_file(real), serialize_config(with_hub("https://linked")));
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// ---------------------------------------------------------------- the view

TEST_F(ConfigTest, SettingsViewKeysInOrderWithoutDebugFlag) {
  // The compact dump pins the exact key order. The view carries has_token as a flag and has no
  // debug_logging key.
  EXPECT_EQ(settings_view_json(SettingsView{}).dump(),
            R"({"hub_url":"","folders":[],"has_token":false,"show_in_dock":true,"autostart":true})");

  SettingsView view;
  view.hub_url = "https://hub.lab";
  view.folders = {"/a", "C:\\b"};
  view.has_token = true;
  view.show_in_dock = false;
  view.autostart = false;
  EXPECT_EQ(settings_view_json(view).dump(),
            R"({"hub_url":"https://hub.lab","folders":["/a","C:\\b"],"has_token":true,)"
            R"("show_in_dock":false,"autostart":false})");
}

}  // namespace
}  // namespace nimbrel
