#include "hub/token_check.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/app.h"
#include "core/white_space.h"
#include "hub/http.h"
#include "hub/records.h"

namespace nimbrel {
namespace {

struct Reply {
  CURL* easy = nullptr;
  ReplyBody body;
};

// Only a 200 reply's body is read, up to the cap on hub replies; for any
// other status the transfer stops at the first byte of the body, its status
// already known.
size_t read_body_of_200(char* data, size_t size, size_t count, void* context) {
  auto* reply = static_cast<Reply*>(context);
  if (response_status(reply->easy) != 200) return 0;
  return collect_reply_body(data, size, count, &reply->body);
}

}  // namespace

std::string_view to_string(TokenCheck::Kind kind) {
  switch (kind) {
    case TokenCheck::Kind::Valid: return "valid";
    case TokenCheck::Kind::Unauthorized: return "unauthorized";
    case TokenCheck::Kind::Forbidden: return "forbidden";
    case TokenCheck::Kind::Unexpected: return "unexpected";
    case TokenCheck::Kind::Unreachable: return "unreachable";
  }
  return "unknown";
}

std::string normalize_hub_url(std::string_view url) {
  std::string_view trimmed = trim_white_space(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

TokenCheck check_token(const App& app, std::string_view hub, std::string_view token,
                       TokenCheckTiming timing) {
  CurlEasy easy;
  if (!easy) return TokenCheck::unreachable(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* handle = easy.get();

  // Everything that can be refused is refused before the network is used.
  if (auto url = set_request_url(handle, fmt::format("{}/me", hub)); !url) {
    return TokenCheck::unreachable(url.error());
  }
  auto header = authorization_header(token);
  if (!header) return TokenCheck::unreachable(header.error());
  CurlSlist headers;
  if (!headers.append(*header)) {
    return TokenCheck::unreachable(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  if (auto tls = apply_tls(handle, app); !tls) return TokenCheck::unreachable(tls.error());

  Reply reply{handle, {}};
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &read_body_of_200);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  follow_redirects(handle);

  const CURLcode result = curl_easy_perform(handle);
  const long status = response_status(handle);
  if (status == 0) {
    // A transfer that succeeded always has a status; this one got none.
    return TokenCheck::unreachable(easy.error_text(result == CURLE_OK ? CURLE_RECV_ERROR : result));
  }
  switch (status) {
    case 200: {
      // The body could not be read, or went past the cap.
      if (result != CURLE_OK) return TokenCheck::unexpected();
      auto me = read_me_response(reply.body.text);
      if (!me) return TokenCheck::unexpected();
      if (me->access == "ro" || me->access == "rw") return TokenCheck::valid(me->access);
      return TokenCheck::unexpected();
    }
    case 401: return TokenCheck::unauthorized();
    case 403: return TokenCheck::forbidden();
    default: return TokenCheck::unexpected();
  }
}

}  // namespace nimbrel
