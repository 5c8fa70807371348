#pragma once
// Asking the hub whether an access token is accepted, and with which access,
// by one GET "{hub}/me"; and the clean-up of a hub URL that the commands
// apply before they save or use it.
//
// Threads: check_token blocks the calling thread (a command's worker) for
// the request; it shares nothing, so checks may run side by side.

#include <chrono>
#include <string>
#include <string_view>

namespace nimbrel {

class App;

// The outcome of one check.
struct TokenCheck {
  enum class Kind {
    Valid,         // 200 and access "ro" or "rw"
    Unauthorized,  // 401
    Forbidden,     // 403
    Unexpected,    // any other status, or a 200 body that is not a usable MeResponse
    Unreachable,   // no status arrived; message says why
  };
  Kind kind = Kind::Unexpected;
  std::string access;   // Valid only: "ro" or "rw", as the hub sent it
  std::string message;  // Unreachable only: the HTTP client's error text

  static TokenCheck valid(std::string access) { return {Kind::Valid, std::move(access), {}}; }
  static TokenCheck unauthorized() { return {Kind::Unauthorized, {}, {}}; }
  static TokenCheck forbidden() { return {Kind::Forbidden, {}, {}}; }
  static TokenCheck unexpected() { return {Kind::Unexpected, {}, {}}; }
  static TokenCheck unreachable(std::string message) {
    return {Kind::Unreachable, {}, std::move(message)};
  }

  bool operator==(const TokenCheck&) const = default;
};

std::string_view to_string(TokenCheck::Kind kind);

// White space (every character with the Unicode White_Space property)
// trimmed from both ends, then every trailing "/" removed. Never fails.
std::string normalize_hub_url(std::string_view url);

struct TokenCheckTiming {
  // Covers connecting, sending, waiting and reading the reply.
  std::chrono::milliseconds timeout{15000};
};

// GET "{hub}/me" with "Authorization: Bearer {token}" on a new HTTP client,
// verified against the system trust store (or the App's test CA file).
// `hub` has been through normalize_hub_url; `token` is sent unchanged.
TokenCheck check_token(const App& app, std::string_view hub, std::string_view token,
                       TokenCheckTiming timing = {});

}  // namespace nimbrel
