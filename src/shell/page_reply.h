#pragma once
// The page's pending promise for one call over the "nimbrel" channel. It is
// answered exactly once: resolve() or reject(), and a reply dropped without
// either rejects the call. GUI thread only (create, answer and drop it there).

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply();

  void resolve(const nlohmann::json& value);
  // Resolves with a value given as JSON text.
  void resolve_text(const std::string& json_text);
  void reject(std::string_view message);
  void settle(const std::expected<nlohmann::json, std::string>& result);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

using PageReplyPtr = std::shared_ptr<PageReply>;
// How a shell operation that finishes later hands back its outcome.
using OperationDone = std::move_only_function<void(std::expected<nlohmann::json, std::string>)>;

}  // namespace nimbrel
