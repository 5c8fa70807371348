/*
 * Builds the fixed table of granted shell operations and decides whether a call may run. granted()
 * expands the default sets below into a map keyed "facility|operation", where each key holds
 * entries of a window pattern and a page context. admits() looks up that key and matches the
 * caller's label with glob_match, which also serves the opener's URL check. parse_shell_operation
 * yields the two names the lookup needs, and permission_denied_text words a refusal.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

namespace nimbrel {
namespace {

// The operations each facility offers by default. The shell's core is split
// into nine parts, each with its own default set; the plugins' default sets
// follow. Only these sets, plus three single permissions, are granted.
struct DefaultSet {
  std::string_view facility;
  // True for the nine core parts, which granted() grants in one loop; false sets are granted only
  // when looked up by name.
  bool core_part;
  std::initializer_list<std::string_view> operations;
};

// Used as a glob pattern with no '*', so it matches only a window labelled exactly main.
constexpr std::string_view kMainWindow = "main";

const DefaultSet kDefaultSets[] = {
    {"app", true,
     {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"event", true, {"listen", "unlisten", "emit", "emit_to"}},
    {"image", true, {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", true,
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
      "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"path", true,
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", true, {"close"}},
    {"tray", true,
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_menu_on_left_click", "set_temp_dir_path", "set_title",
      "set_tooltip", "set_visible"}},
    {"webview", true, {"get_all_webviews", "webview_position", "webview_size",
                       "internal_toggle_devtools"}},
    {"window", true,
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
      "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
      "is_visible", "is_enabled", "is_always_on_top", "title", "theme", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
      "activity_name", "scene_identifier", "internal_toggle_maximize"}},
    {"notification", false,
     {"is_permission_granted", "request_permission", "notify", "register_action_types",
      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
      "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
      "permission_state"}},
    {"opener", false, {"open_url", "reveal_item_in_dir"}},
    {"dialog", false, {"open", "save", "message"}},
};

// The opener's default set also carries a URL scope instead of operations.
const std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

// Splits at the first '|', so "plugin:window|title" gives window and title, while "plugin:a|b|c"
// gives operation "b|c". A missing prefix, no bar, or an empty name on either side ("plugin:|x",
// "plugin:x|") returns false and leaves out untouched.
bool parse_shell_operation(std::string_view cmd, ShellOperation& out) {
  constexpr std::string_view prefix = "plugin:";
  if (!cmd.starts_with(prefix)) return false;
  cmd.remove_prefix(prefix.size());
  const auto bar = cmd.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return false;
  out.facility = std::string(cmd.substr(0, bar));
  out.operation = std::string(cmd.substr(bar + 1));
  return true;
}

PermissionTable PermissionTable::granted() {
  PermissionTable table;
  const PermissionEntry entry{std::string(kMainWindow), PageContext::Local};
  auto grant = [&](std::string_view facility, std::string_view operation) {
    // operator[] creates the key on its first grant; granting the same pair again appends another
    // entry to that key's list, so the number of keys does not grow.
    table.grants_[fmt::format("{}|{}", facility, operation)].push_back(entry);
  };
  auto grant_default = [&](const DefaultSet& set) {
    for (auto op : set.operations) grant(set.facility, op);
    // Only the opener's set adds URL patterns, and they go to opener_allow_ rather than into
    // grants_.
    if (set.facility == "opener") {
      for (auto url : kOpenerDefaultUrls) table.opener_allow_.emplace_back(url);
    }
  };
  auto find_set = [](std::string_view facility) -> const DefaultSet& {
    return *std::find_if(std::begin(kDefaultSets), std::end(kDefaultSets),
                         [&](const DefaultSet& s) { return s.facility == facility; });
  };

  // The capability's grants, each named once. The core's default set expands
  // into the default sets of its nine parts.
  for (const auto& set : kDefaultSets) {
    if (set.core_part) grant_default(set);
  }
  grant_default(find_set("notification"));
  grant_default(find_set("opener"));
  grant("opener", "reveal_item_in_dir");
  grant_default(find_set("dialog"));
  grant("dialog", "save");
  grant("dialog", "message");
  return table;
}

bool PermissionTable::admits(std::string_view facility, std::string_view operation,
                             std::string_view window_label, PageContext context) const {
  const auto* list = entries(facility, operation);
  // An operation with no key at all is refused before window or context is looked at.
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(), [&](const PermissionEntry& e) {
    // Every entry granted() creates is Local with pattern "main", so in that table a Remote page
    // or any other window label is refused for each key.
    return e.context == context && glob_match(e.window_pattern, window_label);
  });
}

bool PermissionTable::opener_url_allowed(std::string_view url) const {
  auto matches = [&](const std::string& pattern) { return glob_match(pattern, url); };
  // Deny patterns are checked first, so a URL matching both lists is refused; with both lists
  // empty nothing is allowed. For example "tel:123" passes through "tel:*".
  if (std::any_of(opener_deny_.begin(), opener_deny_.end(), matches)) return false;
  return std::any_of(opener_allow_.begin(), opener_allow_.end(), matches);
}

std::size_t PermissionTable::operation_count(std::string_view facility) const {
  // The bar in the prefix keeps facility "window" from counting keys of a facility such as
  // "windows".
  const std::string prefix = fmt::format("{}|", facility);
  return static_cast<std::size_t>(std::count_if(grants_.begin(), grants_.end(), [&](const auto& kv) {
    return kv.first.starts_with(prefix);
  }));
}

const std::vector<PermissionEntry>* PermissionTable::entries(std::string_view facility,
                                                             std::string_view operation) const {
  auto it = grants_.find(fmt::format("{}|{}", facility, operation));
  // The pointer refers into grants_ and stays valid while the table lives unchanged.
  return it == grants_.end() ? nullptr : &it->second;
}

// Case-sensitive, with '*' the only special character. Matching "a*c" against "abc": 'a' matches,
// '*' records star=1 and mark=1, 'b' fails against 'c' so t restarts at mark 2, 'c' matches, the
// pattern is used up, and the result is true. An empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with back-tracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' absorbs one more text character, and matching resumes just
      // after it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string permission_denied_text(std::string_view facility, std::string_view operation,
                                   std::string_view window_label) {
  // Joins with a dot rather than the key's bar, so ("window", "title", "main") yields
  // "window.title not allowed on window "main": ...".
  return permission_denied_text(fmt::format("{}.{}", facility, operation), window_label);
}

std::string permission_denied_text(std::string_view name, std::string_view window_label) {
  return fmt::format("{} not allowed on window \"{}\": no permission grants this operation", name,
                     window_label);
}

}  // namespace nimbrel
