#pragma once
// Start at login: one per-user entry that starts the program at logon
// without arguments (XDG autostart on Linux).

#include <expected>
#include <string>

namespace nimbrel {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace nimbrel
