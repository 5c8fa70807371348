#pragma once
// The settings file "config.json": the record, its defaults, its strict
// reading rules and its written form. Never cached: every caller loads it
// afresh. Safe from any thread; modify_config serialises the writers.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

class App;

struct NimbrelConfig {
  std::string hub_url;
  std::vector<std::string> folders;
  bool show_in_dock = true;
  bool autostart = true;
  bool debug_logging = true;

  bool operator==(const NimbrelConfig&) const = default;
};

// The record that get_settings replies.
struct SettingsView {
  std::string hub_url;
  std::vector<std::string> folders;
  bool has_token = false;
  bool show_in_dock = true;
  bool autostart = true;
};
nlohmann::ordered_json settings_view_json(const SettingsView& view);

// Full path of config.json; creates the configuration directory each call.
std::expected<std::filesystem::path, std::string> config_path(const App& app);
// The file's record; the defaults when it does not exist (nothing written).
std::expected<NimbrelConfig, std::string> load_config(const App& app);
// Writes the whole record (through a temporary file and a rename).
std::expected<void, std::string> save_config(const App& app, const NimbrelConfig& config);

// Loads the record, applies change to it and saves the whole record, holding
// the App's config write lock throughout. A file that cannot be read or
// parsed is reported and left as it is; nothing is written then.
std::expected<void, std::string> modify_config(const App& app,
                                               const std::function<void(NimbrelConfig&)>& change);

// The text forms, exposed for tests and for the reader's own use.
std::expected<NimbrelConfig, std::string> parse_config(std::string_view text);
std::string serialize_config(const NimbrelConfig& config);

}  // namespace nimbrel
