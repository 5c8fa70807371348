#pragma once
// Desktop notifications on Linux: libnotify, over the session bus's
// org.freedesktop.Notifications server, under the application name
// "Nimbrel". Each show() is one blocking D-Bus call and may come from any
// thread (the event stream's worker, the main thread for the test
// notification).

#include <mutex>

#include "platform/notifier.h"

namespace nimbrel {

class LibnotifyNotifier final : public Notifier {
 public:
  // Registers the application name with libnotify once for the process.
  LibnotifyNotifier();
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  // Shows the notification at once; the error text when there is no
  // notification server (or no session bus) or it refused. Both texts show
  // exactly as given: the body is escaped for a server that reads bodies as
  // markup ("body-markup"), the title is plain text everywhere.
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

 private:
  std::mutex mutex_;
};

}  // namespace nimbrel
