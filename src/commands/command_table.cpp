// The table of the window's commands: each name with how it runs, the keys
// of its arguments in the order they are decoded, and its body. A call whose
// arguments do not decode never reaches the body, so nothing of it is
// logged or changed.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/connection_commands.h"
#include "commands/dispatcher.h"
#include "commands/file_commands.h"
#include "commands/log_export.h"
#include "commands/page_service_commands.h"
#include "commands/settings_commands.h"
#include "commands/update_commands.h"

namespace nimbrel {
namespace {

template <typename T>
std::expected<T, std::string> decode(const nlohmann::json& args, std::string_view command,
                                     std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text_arg(args, command, key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return texts_arg(args, command, key);
  } else {
    static_assert(std::is_same_v<T, bool>, "arguments are texts, lists of texts or flags");
    return flag_arg(args, command, key);
  }
}

// Decodes each argument in order, stopping at the first that fails, then
// calls body(app, decoded...).
template <typename... T, typename Body, std::size_t... I>
CommandResult decode_and_run(const Body& body, App& app, [[maybe_unused]] const nlohmann::json& args,
                             [[maybe_unused]] std::string_view command,
                             [[maybe_unused]] const std::array<std::string_view, sizeof...(T)>& keys,
                             std::index_sequence<I...> /*indices*/) {
  std::tuple<std::optional<T>...> values;
  std::string error;
  const bool decoded = (... && [&] {
    auto value = decode<T>(args, command, keys[I]);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(*value));
    return true;
  }());
  if (!decoded) return std::unexpected(std::move(error));
  return body(app, std::move(*std::get<I>(values))...);
}

template <typename... T, typename Body>
void add(Dispatcher& dispatcher, std::string_view name, CommandKind kind,
         std::array<std::string_view, sizeof...(T)> keys, Body body) {
  dispatcher.add(std::string(name), kind,
                 [name, keys, body](App& app, const nlohmann::json& args) -> CommandResult {
                   return decode_and_run<T...>(body, app, args, name, keys,
                                               std::index_sequence_for<T...>{});
                 });
}

using Text = std::string;
using Texts = std::vector<std::string>;
constexpr auto kSync = CommandKind::Sync;
constexpr auto kAsync = CommandKind::Async;

}  // namespace

void register_commands(Dispatcher& d) {
  add<>(d, "get_settings", kSync, {}, &get_settings);
  add<Text>(d, "set_hub_url", kSync, {"hubUrl"}, &set_hub_url);
  add<Texts>(d, "set_folders", kSync, {"folders"}, &set_folders);
  add<bool>(d, "set_autostart", kSync, {"autostart"}, &set_autostart);
  add<bool>(d, "set_show_in_dock", kSync, {"showInDock"}, &set_show_in_dock);

  add<Text, Text, Text>(d, "get_files", kSync, {"filter", "search", "batch"}, &get_files);
  add<>(d, "get_batches", kSync, {}, &get_batches);
  add<>(d, "submit_detected", kSync, {}, &submit_detected);
  add<Text>(d, "retry_upload", kSync, {"sha256"}, &retry_upload);
  add<Text>(d, "remove_file", kSync, {"sha256"}, &remove_file);
  add<>(d, "clear_files", kSync, {}, &clear_files);

  add<Text, Text>(d, "export_csv", kSync, {"dest", "csv"}, &export_csv);
  add<Text, Text>(d, "log_message", kSync, {"level", "message"}, &log_message);
  add<>(d, "test_notification", kSync, {}, &test_notification);

  add<Text, Text>(d, "set_token", kAsync, {"hubUrl", "token"}, &set_token);
  add<>(d, "clear_token", kSync, {}, &clear_token);
  add<>(d, "connection_status", kAsync, {}, &connection_status);

  add<Text>(d, "export_logs", kSync, {"dest"}, &export_logs);

  register_update_commands(d);
}

}  // namespace nimbrel
