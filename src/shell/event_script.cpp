/*
 * Builds one statement that calls the page's event hook only if that hook is a function. The name
 * and payload are dumped afresh as JSON, and the replace handler turns invalid UTF-8 into
 * replacement characters instead of throwing.
 */
#include "shell/event_script.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nimbrel {

std::string event_script(std::string_view name, std::string_view payload_json) {
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  const auto replace = nlohmann::json::error_handler_t::replace;
  return fmt::format(
      "typeof window.__nimbrel_event === 'function' && window.__nimbrel_event({}, {});",
      nlohmann::json(std::string(name)).dump(-1, ' ', false, replace),
      payload.dump(-1, ' ', false, replace));
}

}  // namespace nimbrel
