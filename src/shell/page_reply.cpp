#include "shell/page_reply.h"

#include <string>

namespace nimbrel {

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  if (!answered_) reject("the call was dropped without a reply");
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PageReply::resolve(const nlohmann::json& value) {
  resolve_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PageReply::resolve_text(const std::string& json_text) {
  if (answered_) return;
  answered_ = true;
  // The page gets the text and parses it itself: built here, the value would
  // be a tree of objects in a JavaScript heap of this process too, made and
  // collected again on every refresh of the list.
  JSCValue* result = jsc_value_new_string(context_, json_text.c_str());
  webkit_script_message_reply_return_value(reply_, result);
  g_object_unref(result);
}

void PageReply::reject(std::string_view message) {
  if (answered_) return;
  answered_ = true;
  const std::string text(message);
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
}

void PageReply::settle(const std::expected<nlohmann::json, std::string>& result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error());
  }
}

}  // namespace nimbrel
