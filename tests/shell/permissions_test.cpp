/*
 * Checks PermissionTable::granted, the resolved set of shell operations the page may call, grouped
 * by facility. Each entry carries a window pattern and a page context. admits() holds only for a
 * known facility and operation, the window "main" and a Local page. The tests also pin the opener
 * URL allowlist, the splitting of "plugin:facility|operation" names, glob_match and the refusal
 * text.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// The table is built once and shared by every test through a function-local static.
const PermissionTable& table() {
  static const PermissionTable granted = PermissionTable::granted();
  return granted;
}

struct Op {
  const char* facility;
  const char* operation;
};

TEST(PermissionTable, ResolvesTheCapabilityIntoExactly113OperationsByFacility) {
  EXPECT_EQ(table().operation_count(), 113u);
  // The counts add up to the total: 8+3+4+5+22+16+2+8+1+12+4+28 = 113, while autostart, log and
  // updater have none.
  const std::pair<const char*, std::size_t> counts[] = {
      {"app", 8},  {"dialog", 3},   {"event", 4},     {"image", 5},         {"menu", 22},
      {"notification", 16}, {"opener", 2}, {"path", 8}, {"resources", 1}, {"tray", 12},
      {"webview", 4}, {"window", 28}, {"autostart", 0}, {"log", 0},          {"updater", 0},
  };
  for (auto [facility, count] : counts) {
    EXPECT_EQ(table().operation_count(facility), count) << facility;
  }
}

TEST(PermissionTable, AdmitsWhatThePageUsesFromWindowMainOnALocalPage) {
  const Op used[] = {
      {"app", "version"},          {"event", "listen"},          {"event", "unlisten"},
      {"dialog", "open"},          {"dialog", "save"},           {"dialog", "message"},
      {"opener", "reveal_item_in_dir"}, {"opener", "open_url"},
      {"notification", "is_permission_granted"}, {"notification", "request_permission"},
      {"notification", "notify"},
  };
  for (const auto& op : used) {
    EXPECT_TRUE(table().admits(op.facility, op.operation, "main", PageContext::Local))
        << op.facility << "|" << op.operation;
  }
}

TEST(PermissionTable, RefusesOperationsThatChangeWindowsOrReachPrivilegedFacilities) {
  // None of these operations is admitted, though window itself has 28 operations. Facilities with
  // no operations (updater, autostart, log) are refused, and so are names with no counted
  // operations (shell, fs).
  const Op refused[] = {
      {"window", "set_title"},        {"window", "close"},          {"window", "hide"},
      {"window", "show"},             {"window", "set_focus"},      {"window", "set_size"},
      {"window", "destroy"},          {"webview", "create_webview_window"},
      {"webview", "set_webview_size"}, {"app", "app_hide"},          {"app", "app_show"},
      {"app", "default_window_icon"}, {"app", "set_dock_visibility"}, {"app", "set_app_theme"},
      {"updater", "check"},           {"updater", "download_and_install"},
      {"autostart", "enable"},        {"autostart", "disable"},     {"autostart", "is_enabled"},
      {"log", "log"},                 {"opener", "open_path"},      {"shell", "execute"},
      {"fs", "read_file"},
  };
  for (const auto& op : refused) {
    EXPECT_FALSE(table().admits(op.facility, op.operation, "main", PageContext::Local))
        << op.facility << "|" << op.operation;
  }
}

TEST(PermissionTable, CoversOnlyWindowMainAndOnlyLocalPages) {
  const Op ops[] = {{"app", "version"}, {"event", "listen"}, {"notification", "notify"}};
  for (const auto& op : ops) {
    // The label must be exactly "main": a change of case, a suffix, an empty label or a literal
    // "*" does not count.
    for (const char* label : {"settings", "Main", "main2", "", "*"}) {
      EXPECT_FALSE(table().admits(op.facility, op.operation, label, PageContext::Local))
          << op.operation << " from " << label;
    }
    // A Remote page is refused even from the right window.
    EXPECT_FALSE(table().admits(op.facility, op.operation, "main", PageContext::Remote))
        << op.operation;
  }
}

TEST(PermissionTable, OperationsReachedTwiceCarryTwoEqualEntries) {
  // entries() returns every entry for one operation; some operations carry two identical entries
  // instead of one, and each still names window "main" and a Local page.
  const std::pair<Op, std::size_t> cases[] = {
      {{"opener", "reveal_item_in_dir"}, 2}, {{"dialog", "save"}, 2}, {{"dialog", "message"}, 2},
      {{"dialog", "open"}, 1},               {{"opener", "open_url"}, 1}, {{"app", "version"}, 1},
  };
  for (const auto& [op, n] : cases) {
    const auto* entries = table().entries(op.facility, op.operation);
    ASSERT_NE(entries, nullptr) << op.operation;
    EXPECT_EQ(entries->size(), n) << op.operation;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.window_pattern, "main");
      EXPECT_EQ(e.context, PageContext::Local);
    }
  }
}

TEST(OpenerScope, AdmitsMailTelephoneAndWebLinksOnly) {
  // Both the order and the contents of the allowlist are pinned.
  EXPECT_EQ(table().opener_allow(),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const char* url : {"mailto:lab@example.org", "tel:+4312345", "http://127.0.0.1:8080/x",
                          "https://hub.example.org/samples?id=1", "https://"}) {
    EXPECT_TRUE(table().opener_url_allowed(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "file://localhost/home", "javascript:alert(1)",
                          "ftp://example.org", "nimbrel://localhost/index.html", "/etc/passwd",
                          "", "mailto", "xhttps://example.org", " https://example.org"}) {
    EXPECT_FALSE(table().opener_url_allowed(url)) << url;
  }
}

TEST(ShellOperationName, SplitsPluginFacilityAndOperation) {
  struct Case {
    const char* cmd;
    bool ok;
    const char* facility;
    const char* operation;
  };
  // Only names with the exact lowercase "plugin:" prefix, a "|" and a non-empty facility and
  // operation parse; a plain command name such as get_settings is no shell operation.
  const Case cases[] = {
      {"plugin:app|version", true, "app", "version"},
      {"plugin:opener|reveal_item_in_dir", true, "opener", "reveal_item_in_dir"},
      {"plugin:event|", false, "", ""},
      {"plugin:|listen", false, "", ""},
      {"plugin:event", false, "", ""},
      {"get_settings", false, "", ""},
      {"Plugin:app|version", false, "", ""},
  };
  for (const auto& c : cases) {
    ShellOperation op;
    // op is read only when parsing succeeds.
    ASSERT_EQ(parse_shell_operation(c.cmd, op), c.ok) << c.cmd;
    if (c.ok) {
      EXPECT_EQ(op.facility, c.facility);
      EXPECT_EQ(op.operation, c.operation);
    }
  }
}

TEST(GlobMatch, StarMatchesAnyRunIncludingNone) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The match is anchored, so "a*c" fails on "acb". A star may match nothing, as in "a*c" on "ac",
  // or any run, so "*.js" takes "x.js" before the final ".js".
  const Case cases[] = {
      {"main", "main", true},   {"main", "mains", false}, {"*", "", true},
      {"a*c", "abbbc", true},   {"a*c", "ac", true},      {"a*c", "acb", false},
      {"*.js", "x.js.js", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxcyyb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(PermissionDenied, NamesTheOperationAndTheWindow) {
  const auto text = permission_denied_text("window", "set_title", "main");
  // The text names the operation as facility.operation and quotes the window label.
  EXPECT_NE(text.find("window.set_title"), std::string::npos);
  EXPECT_NE(text.find("not allowed"), std::string::npos);
  EXPECT_NE(text.find("\"main\""), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
