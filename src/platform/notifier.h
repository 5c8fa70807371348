#pragma once
// Desktop notifications (libnotify on Linux). show() may be called from any
// thread; a notification that cannot be shown returns the error text.

#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

}  // namespace nimbrel
