#pragma once
// Which shell operations a page may call: the table of grants resolved from
// the one capability Nimbrel gives to window "main", and the opener's URL
// scope. Built once at start-up into the application context; read-only
// afterwards, so any thread may consult it. Knows nothing of GTK.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Where the calling page came from: our own embedded files, or anywhere else.
enum class PageContext { Local, Remote };

// One grant of an operation: the window pattern it covers and the page
// context it admits. No grant carries a webview pattern or a scope.
struct PermissionEntry {
  std::string window_pattern;
  PageContext context = PageContext::Local;
};

// An operation "plugin:<facility>|<operation>" split into its two names.
struct ShellOperation {
  std::string facility;
  std::string operation;
};

// Splits "plugin:<facility>|<operation>"; false when cmd has another form.
bool parse_shell_operation(std::string_view cmd, ShellOperation& out);

class PermissionTable {
 public:
  // The resolved grants of Nimbrel's capability.
  static PermissionTable granted();

  // True when an entry for facility|operation matches the calling window's
  // label and the page's context.
  bool admits(std::string_view facility, std::string_view operation,
              std::string_view window_label, PageContext context) const;

  // True when url matches one of the opener's allowed URL patterns (and no
  // denied one).
  bool opener_url_allowed(std::string_view url) const;

  // Introspection for tests and the context record.
  std::size_t operation_count() const { return grants_.size(); }
  std::size_t operation_count(std::string_view facility) const;
  const std::vector<PermissionEntry>* entries(std::string_view facility,
                                              std::string_view operation) const;
  const std::vector<std::string>& opener_allow() const { return opener_allow_; }

 private:
  // key: "facility|operation"
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> grants_;
  std::vector<std::string> opener_allow_;
  std::vector<std::string> opener_deny_;
};

// Glob match where '*' stands for any run of characters (also none).
bool glob_match(std::string_view pattern, std::string_view text);

// The message a refused operation is rejected with.
std::string permission_denied_text(std::string_view facility, std::string_view operation,
                                   std::string_view window_label);
// The same for a call named by one name: a program command, refused because
// it did not come from the page's own document.
std::string permission_denied_text(std::string_view name, std::string_view window_label);

}  // namespace nimbrel
