/*
 * Receives each page message through WebKit's reply-capable script message handler, opens the seal
 * to learn the sender, then routes the call. Commands that parse as shell operations go through
 * the permission table and are answered at once, or later from a dialog or opener callback. All
 * other commands go to the dispatcher, and only for the local page. Listener ids the page
 * registers live in listeners_, which is cleared at each new load, and deliver_event evaluates
 * script only for names found there. PageEventSink moves events from any thread onto the GUI
 * thread before they reach the bridge.
 */
#include "shell/ipc_bridge.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "core/app.h"
#include "core/log.h"
#include "platform/notifier.h"
#include "shell/app_context.h"
#include "shell/dialogs.h"
#include "shell/event_script.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/opener.h"
#include "shell/page_address.h"
#include "shell/permissions.h"
#include "shell/window.h"

namespace nimbrel {
namespace {

// Returns null both when args is not an object and when the key is absent, so callers treat a
// non-object args like an empty one.
const nlohmann::json* field(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The error names the operation and the key, e.g. event.listen: argument "event" must be a string.
std::expected<std::string, std::string> string_field(const nlohmann::json& args, const char* key,
                                                     std::string_view op) {
  const auto* value = field(args, key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(fmt::format("{}: argument \"{}\" must be a string", op, key));
  }
  return value->get<std::string>();
}

}  // namespace

IpcBridge::IpcBridge(App& app, const AppContext& context, Dispatcher& dispatcher,
                     MainWindow& window, PageSeal seal)
    : app_(app), context_(context), dispatcher_(dispatcher), window_(window), seal_(std::move(seal)) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window_.view());
  // The signal detail has to be the same name as the handler registered below, or messages sent to
  // the channel reach no callback.
  const std::string signal = fmt::format("script-message-with-reply-received::{}", kChannelName);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&IpcBridge::on_message), this);
  const std::string channel(kChannelName);
  // A null world name registers the handler in the default script world, where the page's own
  // scripts run.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel.c_str(),
                                                                         nullptr);
  // The handler exists in every frame; the seal goes to the top frame only,
  // and only while it shows the page itself.
  const std::string source = seal_.page_script(kChannelName);
  const std::vector<std::string> patterns = page_document_patterns();
  // WebKit takes a null-terminated array of C strings. These pointers stay valid because patterns
  // outlives the webkit_user_script_new call.
  std::vector<const char*> allow;
  for (const std::string& pattern : patterns) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(),
                                        nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager keeps its own reference to the script, so this one is dropped at once.
  webkit_user_script_unref(script);
  g_signal_connect(window_.view(), "load-changed", G_CALLBACK(&IpcBridge::on_load_changed), this);
}

// Listener ids from an earlier document mean nothing to the new one, so page_listens stays false
// until the new page listens again.
void IpcBridge::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer self) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_STARTED) static_cast<IpcBridge*>(self)->listeners_.clear();
}

gboolean IpcBridge::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<IpcBridge*>(self_ptr);
  // Shared because dispatcher and dialog callbacks may outlive this call and still have to answer
  // the same promise.
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  // The message text carries the seal: it is never logged.
  PageSeal::Opened opened =
      self->seal_.open(nlohmann::json::parse(take_string(jsc_value_to_json(value, 0)), nullptr, false));
  // open receives the parsed JSON (discarded when it cannot be parsed) and returns the call
  // together with the context that sent it. The checks below run on that call.
  nlohmann::json& message = opened.call;
  if (message.is_discarded() || !message.is_object()) {
    page_reply->reject("invalid message: expected an object {cmd, args}");
    // Returning TRUE tells WebKit this handler answers through the reply, which was just rejected.
    return TRUE;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    page_reply->reject("invalid message: \"cmd\" must be a string");
    return TRUE;
  }
  nlohmann::json args = nlohmann::json::object();
  // Missing or null args become an empty object, so handlers can look up fields without checking
  // the type first.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = std::move(*it);
  self->handle(cmd->get<std::string>(), std::move(args), opened.sender, std::move(page_reply));
  return TRUE;
}

void IpcBridge::handle(const std::string& cmd, nlohmann::json args, PageContext sender,
                       PageReplyPtr reply) {
  ShellOperation op;
  // A command that parses as a shell operation never reaches the dispatcher, whoever sent it; the
  // permission table decides instead.
  if (parse_shell_operation(cmd, op)) {
    handle_shell_operation(op.facility, op.operation, args, sender, std::move(reply));
    return;
  }
  // The program's own commands need no grant, but they are the page's alone:
  // a frame or document of anywhere else gets none of them.
  if (sender != PageContext::Local) {
    reply->reject(permission_denied_text(cmd, window_.label()));
    return;
  }
  // invoke reports only whether the command exists. Its result arrives later through the callback,
  // possibly on another thread.
  const bool found = dispatcher_.invoke(
      app_, cmd, std::move(args), [reply](CommandResult result) mutable {
        // Async bodies answer from their own thread; the reply belongs to the
        // GUI thread, so it is settled (and released) there.
        on_main_thread([reply = std::move(reply), result = std::move(result)]() mutable {
          if (result) {
            reply->resolve_text(result->text);
          } else {
            reply->reject(result.error());
          }
          reply.reset();
        });
      });
  if (!found) reply->reject(command_not_found_text(cmd));
}

void IpcBridge::handle_shell_operation(const std::string& facility, const std::string& operation,
                                       const nlohmann::json& args, PageContext sender,
                                       PageReplyPtr reply) {
  // The check takes the window label and the sender into account, so an operation granted to the
  // local page can still be refused to other contexts.
  if (!context_.permissions.admits(facility, operation, window_.label(), sender)) {
    reply->reject(permission_denied_text(facility, operation, window_.label()));
    return;
  }
  const std::string op = fmt::format("{}.{}", facility, operation);
  // Dialog and opener callbacks get their own copy of the reply. Resetting it after settling keeps
  // the stored callback from holding the reply alive.
  auto settle_later = [reply](std::expected<nlohmann::json, std::string> result) mutable {
    reply->settle(result);
    reply.reset();
  };

  if (facility == "app") {
    // Each branch returns as soon as it answers. An unknown operation in a known facility falls
    // through to the not-available rejection at the end.
    if (operation == "version") return reply->resolve(context_.version.text());
    if (operation == "name") return reply->resolve(context_.product_name);
    if (operation == "identifier") return reply->resolve(context_.identifier);
  } else if (facility == "event") {
    if (operation == "listen") {
      auto name = string_field(args, "event", op);
      if (!name) return reply->reject(name.error());
      // The counter belongs to the bridge, not to an event or a load, so a reload does not restart
      // it: ids 1 and 2 before a reload, 3 after.
      const auto id = next_listener_id_++;
      listeners_[*name].insert(id);
      return reply->resolve(id);
    }
    if (operation == "unlisten") {
      auto name = string_field(args, "event", op);
      if (!name) return reply->reject(name.error());
      auto it = listeners_.find(*name);
      if (it != listeners_.end()) {
        const auto* id = field(args, "eventId");
        // Only a non-negative integer id removes a single listener. Any other id, or none, clears
        // the whole event, and an event left empty is erased so page_listens turns false.
        if (id != nullptr && id->is_number_unsigned()) {
          it->second.erase(id->get<std::uint64_t>());
        } else {
          it->second.clear();  // no id: the page stops listening to the event
        }
        if (it->second.empty()) listeners_.erase(it);
      }
      // Unlistening an unknown event still resolves with null.
      return reply->resolve(nullptr);
    }
  } else if (facility == "dialog") {
    if (operation == "open") return show_open_dialog(window_.window(), args, std::move(settle_later));
    if (operation == "save") return show_save_dialog(window_.window(), args, std::move(settle_later));
    if (operation == "message") {
      return show_message_dialog(window_.window(), args, std::move(settle_later));
    }
  } else if (facility == "opener") {
    if (operation == "reveal_item_in_dir") {
      std::string path;
      // A single path takes precedence. Otherwise only the first entry of paths is revealed, and a
      // first entry that is not a string fails as if no path were given.
      if (const auto* p = field(args, "path"); p != nullptr && p->is_string()) {
        path = p->get<std::string>();
      } else if (const auto* ps = field(args, "paths");
                 ps != nullptr && ps->is_array() && !ps->empty() && ps->front().is_string()) {
        path = ps->front().get<std::string>();
      } else {
        return reply->reject(fmt::format("{}: argument \"path\" must be a string", op));
      }
      return reveal_item_in_dir(path, std::move(settle_later));
    }
    if (operation == "open_url") {
      auto url = string_field(args, "url", op);
      if (!url) return reply->reject(url.error());
      // Passing the permission table is not enough here: each URL must also fit the opener's
      // scope.
      if (!context_.permissions.opener_url_allowed(*url)) {
        return reply->reject(fmt::format("{}: {} is not allowed by the opener's scope", op, *url));
      }
      auto opened = open_url(*url);
      if (!opened) return reply->reject(opened.error());
      return reply->resolve(nullptr);
    }
  } else if (facility == "notification") {
    // Desktop notifications need no permission here: always granted.
    if (operation == "is_permission_granted") return reply->resolve(true);
    if (operation == "request_permission") return reply->resolve("granted");
    if (operation == "notify") {
      const nlohmann::json* options = field(args, "options");
      // Title and body are read from args.options when it is an object, and from args itself
      // otherwise, so both call shapes work.
      const nlohmann::json& source = options != nullptr && options->is_object() ? *options : args;
      auto title = string_field(source, "title", op);
      if (!title) return reply->reject(title.error());
      const auto* body = field(source, "body");
      // A missing or non-string body becomes empty text; only the title is required.
      const std::string body_text = body != nullptr && body->is_string() ? body->get<std::string>() : "";
      Notifier* notifier = app_.notifier();
      // A null notifier gives the page a rejection instead of a dereference.
      if (notifier == nullptr) return reply->reject("desktop notifications are not available");
      auto shown = notifier->show(*title, body_text);
      if (!shown) return reply->reject(shown.error());
      return reply->resolve(nullptr);
    }
  }
  // Granted, but nothing in the page needs it and this shell does not offer it.
  reply->reject(fmt::format("{} is not available in this shell", op));
}

// contains accepts a string_view without building a temporary string, because listeners_ uses the
// transparent std::less<>.
bool IpcBridge::page_listens(std::string_view name) const { return listeners_.contains(name); }

void IpcBridge::deliver_event(std::string_view name, std::string_view payload_json) {
  if (!page_listens(name)) return;
  const std::string script = event_script(name, payload_json);
  // No callback is passed, so the script's result and any error it throws are never reported back.
  webkit_web_view_evaluate_javascript(window_.view(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::expected<void, std::string> PageEventSink::emit(std::string_view event,
                                                     std::string_view payload_json) {
  // The views are copied into owned strings because emit returns before the lambda runs on the GUI
  // thread. bridge_ is read there, where attach writes it.
  on_main_thread([this, name = std::string(event), payload = std::string(payload_json)] {
    if (bridge_ != nullptr) bridge_->deliver_event(name, payload);
  });
  // Success means only that the event was queued; whether the page listens is decided later, on
  // the GUI thread.
  return {};
}

}  // namespace nimbrel
