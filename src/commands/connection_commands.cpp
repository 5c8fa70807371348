/*
 * Implements the three hub connection commands. set_token trims the token and normalizes the hub
 * URL, then asks the hub through check_token. Only when the hub accepts does it save the URL into
 * the config, store the token and request a reconnect. clear_token deletes the token and requests
 * a reconnect. connection_status loads the saved URL and token and turns a live check into a
 * ConnectionStatus. status_from_check and rejection_of each map the same five TokenCheck kinds,
 * one into a status reply and the other into a logged, user-facing rejection.
 */
#include "commands/connection_commands.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/white_space.h"
#include "events/reconnect_signal.h"
#include "hub/token_check.h"
#include "store/config.h"
#include "store/token_store.h"

namespace nimbrel {
namespace {

// The access in the form the status line of the log shows it.
std::string access_debug_text(const std::optional<std::string>& access) {
  // For example, access "admin" shows as Some("admin"), and no access shows as None.
  return access ? fmt::format("Some(\"{}\")", *access) : std::string("None");
}

// Only Valid passes the access through. For Unexpected the detail becomes a hint, so the hub URL
// is not in that reply.
ConnectionStatus status_from_check(const TokenCheck& check, const std::string& hub) {
  switch (check.kind) {
    case TokenCheck::Kind::Valid:
      return {"connected", hub, check.access};
    case TokenCheck::Kind::Unauthorized:
      return {"unauthorized", hub, std::nullopt};
    case TokenCheck::Kind::Forbidden:
      return {"forbidden", hub, std::nullopt};
    case TokenCheck::Kind::Unexpected:
      return {"error", "The hub returned an unexpected error.", std::nullopt};
    case TokenCheck::Kind::Unreachable:
      // Why it could not be reached stays out of the reply and the log.
      return {"offline", hub, std::nullopt};
  }
  // Reached only when check.kind holds a value outside the five cases, for example one cast from
  // an integer. It answers as Unexpected does.
  return {"error", "The hub returned an unexpected error.", std::nullopt};
}

// The outcome of the check as set_token reports it; none when the token was
// accepted.
std::optional<std::string> rejection_of(const TokenCheck& check, const std::string& hub) {
  // Unlike status_from_check, this logs each outcome. For Unreachable, check.message goes into
  // both the log line and the reply text.
  switch (check.kind) {
    case TokenCheck::Kind::Valid:
      log::info(log::target::kLib, "token verified for {}", hub);
      return std::nullopt;
    case TokenCheck::Kind::Unauthorized:
      log::warn(log::target::kLib, "token rejected (unauthorized) by {}", hub);
      return "Invalid token — the hub rejected it. Nothing saved.";
    case TokenCheck::Kind::Forbidden:
      log::warn(log::target::kLib, "token check for {}: access denied (403)", hub);
      return "Access denied. Token not saved.";
    case TokenCheck::Kind::Unexpected:
      log::warn(log::target::kLib, "token check for {}: unexpected HTTP status", hub);
      return "The hub returned an unexpected error. Token not saved.";
    case TokenCheck::Kind::Unreachable:
      log::warn(log::target::kLib, "token check for {}: unreachable ({})", hub, check.message);
      return fmt::format("Couldn't reach the hub: {}. Token not saved.", check.message);
  }
  // The same fallback as in status_from_check, for a kind outside the five cases.
  return "The hub returned an unexpected error. Token not saved.";
}

}  // namespace

// ordered_json keeps keys in insertion order. A missing access is written as null rather than left
// out, so the page always gets all three keys.
nlohmann::ordered_json connection_status_json(const ConnectionStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["state"] = status.state;
  json["detail"] = status.detail;
  json["access"] = status.access ? nlohmann::ordered_json(*status.access) : nullptr;
  return json;
}

CommandResult set_token(App& app, std::string hub_url, std::string token) {
  // The token itself is never logged.
  log::debug(log::target::kLib, "cmd set_token for {}", hub_url);
  // Trimming comes before the empty test, so a token of only white space is refused as empty. The
  // trimmed text is what is checked and stored.
  const std::string trimmed(trim_white_space(token));
  if (trimmed.empty()) return std::unexpected(std::string("Token is empty."));
  const std::string hub = normalize_hub_url(hub_url);
  // An empty normalized URL means there is no usable hub, and the hub is not contacted.
  if (hub.empty()) return std::unexpected(std::string("Set the hub URL first, then save the token."));

  // Nothing is stored before the hub accepted the token. The check runs
  // without the config lock: a settings change made meanwhile is loaded
  // below and kept.
  const TokenCheck check = check_token(app, hub, trimmed);
  // Every kind except Valid returns here, before the config or the token store is touched.
  if (auto rejected = rejection_of(check, hub)) return std::unexpected(std::move(*rejected));

  // The config is saved before the token. If store_token then fails, the new hub URL stays saved
  // and the error is returned.
  auto saved = modify_config(app, [&](NimbrelConfig& config) { config.hub_url = hub; });
  if (!saved) return std::unexpected(saved.error());
  if (auto stored = store_token(app, trimmed); !stored) return std::unexpected(stored.error());
  // A reconnect is requested only after both saves succeed.
  request_reconnect(app);
  return JsonReply::null();
}

CommandResult clear_token(App& app) {
  log::debug(log::target::kLib, "cmd clear_token");
  // A failed delete returns its error, and no reconnect is requested.
  if (auto deleted = delete_token(app); !deleted) return std::unexpected(deleted.error());
  request_reconnect(app);
  return JsonReply::null();
}

CommandResult connection_status(App& app) {
  log::debug(log::target::kLib, "cmd connection_status");
  // Status is judged from the saved config, so it reflects the last saved URL.
  auto config = load_config(app);
  if (!config) return std::unexpected(config.error());
  const std::string hub = normalize_hub_url(config->hub_url);
  ConnectionStatus status;
  if (hub.empty()) {
    status = {"no_url", "Set the hub server URL.", std::nullopt};
  } else {
    auto token = get_token(app);
    // The outer result reports a store failure; an empty inner optional means no token is saved.
    if (!token) return std::unexpected(token.error());
    if (!*token) {
      status = {"no_token", "Add your access token.", std::nullopt};
    } else {
      // The hub is contacted only when both a URL and a token exist.
      status = status_from_check(check_token(app, hub, **token), hub);
    }
  }
  log::debug(log::target::kLib, "connection_status -> {} ({}) access={}", status.state,
             status.detail, access_debug_text(status.access));
  return JsonReply::of(connection_status_json(status));
}

}  // namespace nimbrel
