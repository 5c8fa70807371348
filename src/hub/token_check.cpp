#include "hub/token_check.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/app.h"
#include "hub/http.h"
#include "hub/records.h"

namespace nimbrel {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence that must fill `bytes` exactly; nullopt when it
// is not one well-formed sequence (overlong forms and surrogates included),
// so that broken input is never mistaken for white space.
std::optional<char32_t> decode_exactly(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto at = [&](size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = at(0);
  size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    length = 1;
    c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() != length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (at(i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t length = std::min(sequence_length(static_cast<std::uint8_t>(text.front())), text.size());
    auto c = decode_exactly(text.substr(0, length));
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto c = decode_exactly(text.substr(start));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

struct Reply {
  CURL* easy = nullptr;
  std::string body;
};

// Only a 200 reply's body is read; for any other status the transfer stops
// at the first byte of the body, its status already known.
size_t read_body_of_200(char* data, size_t size, size_t count, void* context) {
  auto* reply = static_cast<Reply*>(context);
  if (response_status(reply->easy) != 200) return 0;
  return collect_body(data, size, count, &reply->body);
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
      if (result != CURLE_OK) return TokenCheck::unexpected();  // the body could not be read
      auto me = read_me_response(reply.body);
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
