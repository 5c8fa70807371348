#include "shell/linux/notifier.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.h"

namespace nimbrel {
namespace {

constexpr const char* kAppName = "Nimbrel";
// Lets the server find the program's icon and name through its desktop
// entry.
constexpr const char* kDesktopEntry = "com.quessel.nimbrel";

// notify_init is not thread-safe and must run before any notification.
bool ensure_initialized() {
  static std::once_flag once;
  static bool initialized = false;
  std::call_once(once, [] { initialized = notify_init(kAppName) != FALSE; });
  return initialized;
}

struct CapsFree {
  void operator()(GList* caps) const { g_list_free_full(caps, g_free); }
};

// Whether the server reads the body as markup. Asked at every notification:
// the server may have been replaced since the last one, and notifications
// are rare. A server that cannot say is taken to show plain text.
bool server_reads_body_markup() {
  const std::unique_ptr<GList, CapsFree> caps(notify_get_server_caps());
  for (const GList* cap = caps.get(); cap != nullptr; cap = cap->next) {
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") return true;
  }
  return false;
}

// The body as the server must receive it to show exactly this text: the
// sample name comes from the hub, and "A&B" or "<1 mg" read as markup would
// show wrong or not at all, or let the hub style the text.
std::string body_for_server(std::string_view body) {
  if (!server_reads_body_markup()) return std::string(body);
  return take_string(g_markup_escape_text(body.data(), static_cast<gssize>(body.size())));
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
  // The title (summary) is plain text in every server.
  const std::string title_text(title);
  const std::string body_text = body_for_server(body);
  GObjectPtr<NotifyNotification> notification(
      notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr));
  if (!notification) return std::unexpected(std::string("could not create a notification"));
  notify_notification_set_app_name(notification.get(), kAppName);
  // The hint takes the floating reference of the new variant.
  notify_notification_set_hint(notification.get(), "desktop-entry",
                               g_variant_new_string(kDesktopEntry));

  GErrorOut error;
  if (!notify_notification_show(notification.get(), error.out())) {
    return std::unexpected(error ? error.message()
                                 : std::string("the notification server refused it"));
  }
  return {};
}

}  // namespace nimbrel
