#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shell/gobject_ptr.h"
#include "shell/tray_pixels.h"

namespace nimbrel {
namespace {

constexpr const char* kIndicatorId = "nimbrel";
constexpr const char* kIconName = "nimbrel-tray";

}  // namespace

struct Tray::Widgets {
  GObjectPtr<GDBusConnection> session_bus;
  GtkWidget* menu = nullptr;  // a reference of ours (sunk)
  AppIndicator* indicator = nullptr;
  ~Widgets() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
  }
};

std::expected<std::filesystem::path, std::string> write_tray_icon() {
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    base = runtime;
  } else {
    // Not a guessable folder in /tmp, which another user could have made
    // (or pointed elsewhere) first: the user's own cache folder.
    base = g_get_user_cache_dir();
  }
  const auto dir = base / "com.quessel.nimbrel";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);

  auto pixbuf = adopt(gdk_pixbuf_new_from_data(kTrayPixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kTrayIconSize, kTrayIconSize, kTrayIconSize * 4,
                                               nullptr, nullptr));
  const auto target = dir / fmt::format("{}.png", kIconName);
  const auto temp = dir / fmt::format(".{}.{}.png", kIconName, ::getpid());
  GErrorOut error;
  if (!gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", error.out(), nullptr)) {
    return std::unexpected(fmt::format("cannot write the tray icon: {}", error.message()));
  }
  // Renamed into place, so another instance never reads a half-written file.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("cannot write the tray icon: {}", ec.message()));
  }
  return target;
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(TrayHandlers handlers) {
  auto icon = write_tray_icon();
  if (!icon) return std::unexpected(icon.error());

  std::unique_ptr<Tray> tray(new Tray(std::move(handlers)));
  tray->widgets_ = std::make_unique<Widgets>();
  Widgets& w = *tray->widgets_;

  struct Item {
    const char* id;
    const char* text;
  };
  // The two items, "show" first, no separator, no accelerators.
  static constexpr Item items[] = {{"show", "Show Nimbrel"}, {"quit", "Quit"}};
  w.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    if (entry == nullptr) return std::unexpected(fmt::format("cannot build the menu item \"{}\"", item.id));
    g_object_set_data(G_OBJECT(entry), "nimbrel-id", const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self) {
                       const auto* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(menu_item), "nimbrel-id"));
                       static_cast<Tray*>(self)->on_menu_event(id != nullptr ? id : "");
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), entry);
  }
  // Items must be shown, or the indicator does not export them.
  gtk_widget_show_all(w.menu);

  // The indicator asks for the session bus and watches for the tray host at
  // the same time, and when the host's answer comes first it never
  // registers (it builds its proxy on a connection it does not have yet).
  // With the bus already open its own request completes at once, well
  // before the host can answer. Without a bus there is no host to find, and
  // the indicator falls back on its own.
  GErrorOut bus_error;
  w.session_bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));

  const std::string theme_path = icon->parent_path().string();
  w.indicator = app_indicator_new_with_path(kIndicatorId, kIconName,
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            theme_path.c_str());
  if (w.indicator == nullptr) return std::unexpected(std::string("cannot build the tray icon"));
  // The title is what hosts show as the icon's tooltip.
  app_indicator_set_title(w.indicator, "Nimbrel");
  app_indicator_set_icon_full(w.indicator, kIconName, "Nimbrel");
  app_indicator_set_menu(w.indicator, GTK_MENU(w.menu));
  app_indicator_set_status(w.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::Tray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}
Tray::~Tray() = default;

void Tray::on_menu_event(std::string_view id) {
  if (id == "show") {
    if (handlers_.show) handlers_.show();
  } else if (id == "quit") {
    if (handlers_.quit) handlers_.quit();
  }
}

}  // namespace nimbrel
