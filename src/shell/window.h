#pragma once
// The window "main": a GtkWindow holding the WebKitWebView that shows the
// embedded page from nimbrel://localhost/, and nothing else: the view shows
// no other document, not even another file of the page, in its top frame or
// in any frame, opens no window and no other view, and serves every file of
// the page with a content-security policy that lets the page load nothing
// from outside. Closing it
// hides it; the page stays loaded with all its state. Lives on the GUI
// thread and is never destroyed while the process runs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/page_address.h"

namespace nimbrel {

// One file of the page as the scheme handler serves it.
struct PageFile {
  std::string content_type;
  std::string bytes;
};
// Answers a request path ("/index.html") with the file, or none.
using PageLookup = std::function<std::optional<PageFile>(std::string_view path)>;

struct WindowOptions {
  // Test-only program variant: lets WebKitWebDriver drive the view.
  bool automation = false;
  // Called when an automation session closes the view.
  std::function<void()> on_automation_close;
};

class MainWindow {
 public:
  // Builds the window and its view (not yet shown, page not yet loaded).
  // security_policy is the Content-Security-Policy sent with every file.
  static std::unique_ptr<MainWindow> create(const AppContext& context, PageLookup pages,
                                            std::string security_policy, WindowOptions options);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Loads the page and shows the window, focused, as it is at start.
  void open();
  // "Show Nimbrel": shows the window and gives it the focus.
  void show_and_focus();
  void hide();
  // Brings a visible, not minimised window to the front; nothing otherwise.
  void focus_if_visible();

 private:
  MainWindow(const AppContext& context, PageLookup pages, std::string security_policy,
             WindowOptions options);
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);

  std::string label_;
  std::string page_uri_;
  PageLookup pages_;
  std::string security_policy_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view_ = nullptr;  // owned by window_
};

}  // namespace nimbrel
