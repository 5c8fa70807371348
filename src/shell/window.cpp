#include "shell/window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/gobject_ptr.h"
#include "shell/tray_pixels.h"
#include "shell/web_view_memory.h"

namespace nimbrel {

std::unique_ptr<MainWindow> MainWindow::create(const AppContext& context, PageLookup pages,
                                               std::string security_policy, WindowOptions options) {
  return std::unique_ptr<MainWindow>(
      new MainWindow(context, std::move(pages), std::move(security_policy), std::move(options)));
}

MainWindow::MainWindow(const AppContext& context, PageLookup pages, std::string security_policy,
                       WindowOptions options)
    : label_(context.main_window.label),
      page_uri_(fmt::format("{}/{}", kPageOrigin, context.main_window.page)),
      pages_(std::move(pages)),
      security_policy_(std::move(security_policy)),
      options_(std::move(options)) {
  WebKitWebContext* web_context = webkit_web_context_get_default();
  tune_web_context(web_context);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &MainWindow::serve, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(&MainWindow::on_automation_started),
                     this);
  }

  auto content_manager = adopt(webkit_user_content_manager_new());
  auto settings = make_web_settings();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "settings", settings.get(),
                                       "user-content-manager", content_manager.get(),
                                       "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const auto& config = context.main_window;
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, config.decorations ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window_, config.focused ? TRUE : FALSE);
  // The window's own icon is the same 32 x 32 picture as the tray's.
  auto icon = adopt(gdk_pixbuf_new_from_data(kTrayPixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             kTrayIconSize, kTrayIconSize, kTrayIconSize * 4,
                                             nullptr, nullptr));
  gtk_window_set_icon(window_, icon.get());
  // Files dropped on the window are the shell's, not the page's: left to
  // the view, a dropped file would replace the page (a navigation to the
  // file), losing its state. The page takes no drops, so the view is no drop
  // target at all.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // The view shows the page and nothing else (see on_decide_policy).
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&MainWindow::on_create), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::open() {
  webkit_web_view_load_uri(view_, page_uri_.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::show_and_focus() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void MainWindow::focus_if_visible() {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    return;
  }
  if (gtk_window_is_active(window_)) return;
  gtk_window_present(window_);
}

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // One origin for everything: other hosts of our scheme get nothing.
  std::optional<PageFile> file;
  if (uri != nullptr && path != nullptr && is_page_file_address(uri)) file = self->pages_(path);
  if (!file) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                uri != nullptr ? uri : "(no address)"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The stream owns the bytes through GBytes.
  auto* owned = new std::string(std::move(file->bytes));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Without the header too, fetch() sees no content type. The policy goes
  // with every file, so whatever document the page is shown as (the page,
  // or the icon or script opened as a document) loads nothing from outside.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->security_policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean MainWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer /*self*/) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Asked for the top frame and for every other frame alike (WebKit does
      // not say which), and again for each redirect: only the page itself
      // may be shown. Anything else (a link, a form, a script setting
      // location, a frame, a redirect; another file of the page, whose
      // document would hold none of the page's state, or a path that does
      // not exist, which would leave WebKit's error page in the view) is
      // refused and the page stays as it was, with its state. The page's
      // other files reach it as what it loads, which is no navigation.
      // Addresses the page means to open outside go to the desktop's opener
      // instead. A new frame's first, empty document is no navigation and
      // is not asked about; it holds nothing from outside, and what it posts
      // on the channel is not the page's (see PageSeal).
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri != nullptr && is_page_document_address(uri)) return FALSE;  // WebKit's default: go ahead
      log::debug(log::target::kLib, "refused to load {} in the window",
                 uri != nullptr ? uri : "(no address)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // window.open, target="_blank" links and forms: no second window.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* MainWindow::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                                 gpointer /*self*/) {
  // Whatever asks for a new view gets none: the program has one view.
  return nullptr;
}

gboolean MainWindow::on_delete(GtkWidget* widget, GdkEvent* /*event*/, gpointer /*self*/) {
  // A close request never destroys the window: it hides it, and the process,
  // the tray and the workers go on.
  gtk_widget_hide(widget);
  return TRUE;
}

void MainWindow::on_automation_started(WebKitWebContext* /*context*/,
                                       WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  auto info = std::unique_ptr<WebKitApplicationInfo, decltype(&webkit_application_info_unref)>(
      webkit_application_info_new(), &webkit_application_info_unref);
  webkit_application_info_set_name(info.get(), "Nimbrel");
  webkit_application_info_set_version(info.get(), 1, 5, 0);
  webkit_automation_session_set_application_info(session, info.get());
  // The driver's browsing context is our one view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                     auto* window = static_cast<MainWindow*>(p);
                     window->show_and_focus();
                     return window->view_;
                   }),
                   self);
  g_signal_connect(self->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
                     auto* window = static_cast<MainWindow*>(p);
                     if (window->options_.on_automation_close) window->options_.on_automation_close();
                   }),
                   self);
}

}  // namespace nimbrel
