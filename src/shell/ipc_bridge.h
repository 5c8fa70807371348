#pragma once
// The page's channel to native code: the script message handler "nimbrel"
// (one promise per call) and the application events back to the page.
// Each message is first told apart by its sender (the page seal): only the
// page's own top document is a local page. Program commands go to the
// dispatcher, from the local page only; shell operations
// "plugin:<facility>|<operation>" pass the permission table first. The
// bridge lives on the GUI thread; PageEventSink::emit may be called from any
// thread and hops onto it.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "shell/page_reply.h"
#include "shell/page_seal.h"
#include "shell/permissions.h"

namespace nimbrel {

class App;
class Dispatcher;
class MainWindow;
struct AppContext;

inline constexpr std::string_view kChannelName = "nimbrel";

class IpcBridge {
 public:
  // Registers the channel and, for the page's own document, the script that
  // seals its messages with `seal`. Before the page is loaded.
  IpcBridge(App& app, const AppContext& context, Dispatcher& dispatcher, MainWindow& window,
            PageSeal seal);
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // Evaluates window.__nimbrel_event(name, payload) in the page when the page
  // listens to the event; otherwise drops it.
  void deliver_event(std::string_view name, std::string_view payload_json);

  bool page_listens(std::string_view name) const;

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  void handle(const std::string& cmd, nlohmann::json args, PageContext sender, PageReplyPtr reply);
  void handle_shell_operation(const std::string& facility, const std::string& operation,
                              const nlohmann::json& args, PageContext sender, PageReplyPtr reply);

  App& app_;
  const AppContext& context_;
  Dispatcher& dispatcher_;
  MainWindow& window_;
  const PageSeal seal_;
  // Listeners the page registered, by event name; ids are handed to the page.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

// The App's event sink in the program: marshals each event onto the GUI
// thread and hands it to the bridge once the window exists.
class PageEventSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  // GUI thread: the bridge that receives events from now on.
  void attach(IpcBridge* bridge) { bridge_ = bridge; }

 private:
  IpcBridge* bridge_ = nullptr;  // read and written on the GUI thread only
};

}  // namespace nimbrel
