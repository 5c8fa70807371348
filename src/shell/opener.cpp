/*
 * Hands paths and links to the desktop. A reveal asks the session bus's FileManager1 service to
 * show the file, and launches the containing folder's URI instead when there is no bus or the call
 * fails. RevealState carries the callback and folder URI through that asynchronous call to
 * whichever path finishes it.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shell/gobject_ptr.h"

namespace nimbrel {
namespace {

struct RevealState {
  OperationDone done;
  std::string folder_uri;
};

void open_folder_instead(std::unique_ptr<RevealState> state) {
  GErrorOut error;
  if (!g_app_info_launch_default_for_uri(state->folder_uri.c_str(), nullptr, error.out())) {
    state->done(std::unexpected(error.message()));
    return;
  }
  // Success hands the page a JSON null, as the ShowItems path does.
  state->done(nlohmann::json(nullptr));
}

}  // namespace

void reveal_item_in_dir(const std::string& path, OperationDone done) {
  std::error_code ec;
  // canonical resolves symlinks and fails when the file does not exist, so a missing path is
  // reported before any URI is built.
  const auto absolute = std::filesystem::canonical(path, ec);
  if (ec) {
    done(std::unexpected(fmt::format("{}: {}", path, ec.message())));
    return;
  }
  const std::string file_uri = take_string(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
  const std::string folder_uri =
      take_string(g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr));
  auto state = std::make_unique<RevealState>(RevealState{std::move(done), folder_uri});
  if (file_uri.empty() || folder_uri.empty()) {
    state->done(std::unexpected(fmt::format("{}: not a valid file name", path)));
    return;
  }
  GErrorOut bus_error;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));
  if (!bus) {
    open_folder_instead(std::move(state));
    return;
  }
  const char* uris[] = {file_uri.c_str(), nullptr};
  // release() hands the state to the call, and the reply callback takes it back; a failed call or
  // one past the 5000 ms timeout falls back to opening the folder.
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RevealState> pending(static_cast<RevealState*>(data));
        GErrorOut error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        if (reply == nullptr) {
          open_folder_instead(std::move(pending));
          return;
        }
        g_variant_unref(reply);
        pending->done(nlohmann::json(nullptr));
      },
      state.release());
}

std::expected<void, std::string> open_url(const std::string& url) {
  GErrorOut error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
    return std::unexpected(error.message());
  }
  return {};
}

}  // namespace nimbrel
