#include "shell/linux/notifier.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>

namespace nimbrel {
namespace {

constexpr const char* kAppName = "Nimbrel";
// Lets the server find the program's icon and name through its desktop
// entry.
constexpr const char* kDesktopEntry = "com.quessel.nimbrel";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using NotificationPtr = std::unique_ptr<NotifyNotification, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// notify_init is not thread-safe and must run before any notification.
bool ensure_initialized() {
  static std::once_flag once;
  static bool initialized = false;
  std::call_once(once, [] { initialized = notify_init(kAppName) != FALSE; });
  return initialized;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier() { ensure_initialized(); }

std::expected<void, std::string> LibnotifyNotifier::show(std::string_view title,
                                                         std::string_view body) {
  // libnotify keeps process-wide state and does not promise thread safety;
  // the event stream's worker and the main thread both show notifications,
  // so they take turns.
  std::lock_guard lock(mutex_);
  if (!ensure_initialized()) {
    return std::unexpected(std::string("desktop notifications could not be set up"));
  }
  const std::string title_text(title);
  const std::string body_text(body);
  NotificationPtr notification(
      notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr));
  if (!notification) return std::unexpected(std::string("could not create a notification"));
  notify_notification_set_app_name(notification.get(), kAppName);
  // The hint takes the floating reference of the new variant.
  notify_notification_set_hint(notification.get(), "desktop-entry",
                               g_variant_new_string(kDesktopEntry));

  GError* raw_error = nullptr;
  const gboolean shown = notify_notification_show(notification.get(), &raw_error);
  ErrorPtr error(raw_error);
  if (!shown) {
    return std::unexpected(error ? std::string(error->message)
                                 : std::string("the notification server refused it"));
  }
  return {};
}

}  // namespace nimbrel
