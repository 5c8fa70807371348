#pragma once
// The commands that connect Nimbrel to its hub: saving a token once the hub
// accepted it, forgetting it, and reporting how the connection stands.
// set_token and connection_status run on a thread of their own (they wait
// for the hub); clear_token runs on the GUI thread.

#include <optional>
#include <string>

#include "commands/dispatcher.h"

namespace nimbrel {

struct ConnectionStatus {
  std::string state;   // "no_url", "no_token", "connected", "unauthorized", ...
  std::string detail;  // the hub URL, or a hint for the user
  std::optional<std::string> access;  // "connected" only

  bool operator==(const ConnectionStatus&) const = default;
};
// {"state":..,"detail":..,"access":..} in that order; access null when absent.
nlohmann::ordered_json connection_status_json(const ConnectionStatus& status);

CommandResult set_token(App& app, std::string hub_url, std::string token);
CommandResult clear_token(App& app);
CommandResult connection_status(App& app);

}  // namespace nimbrel
