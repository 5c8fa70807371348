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

#include "core/log.h"
#include "shell/gobject_ptr.h"
#include "shell/tray_pixels.h"

namespace nimbrel {
namespace {

constexpr const char* kIndicatorId = "nimbrel";
constexpr const char* kIconName = "nimbrel-tray";
// The bus name under which a tray host takes StatusNotifierItems.
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
// How long the indicator has, once a tray host is on the bus, to get as far
// as talking to it before it is built again; and how many times at most it
// is built again (a host that refuses every indicator gets no endless
// rebuilding).
constexpr guint kReachHostSeconds = 2;
constexpr int kMaxRebuilds = 3;

}  // namespace

// The indicator asks for the session bus and watches for the tray host at
// the same time, and when the host's answer comes first it never registers:
// it builds its proxy to the host on a connection it does not have yet, and
// nothing ever asks again. Opening the bus beforehand makes its own request
// quick, but that request still goes through a worker thread, which a busy
// machine (a login with every autostart program at once) can hold up longer
// than the host takes to answer. So the tray watches the host itself: when
// one is on the bus and the indicator has not reached it a little later, the
// indicator (with a menu of its own) is built again. An indicator that has
// not reached the host has registered with nothing, so the host never sees
// two of them. Without a bus there is no host to find, and the indicator
// falls back on its own.
struct Tray::Widgets {
  explicit Widgets(Tray& owner) : tray(owner) {}
  ~Widgets() {
    if (reach_check != 0) g_source_remove(reach_check);
    if (host_watch != 0) g_bus_unwatch_name(host_watch);
    release_indicator();
  }
  Widgets(const Widgets&) = delete;
  Widgets& operator=(const Widgets&) = delete;

  std::expected<void, std::string> build_indicator();
  void release_indicator();
  // Watches for a tray host; while one is there, checks a little later
  // that the indicator has reached it.
  void watch_host();
  void check_reach_later();

  Tray& tray;
  std::string theme_path;
  GObjectPtr<GDBusConnection> session_bus;
  GtkWidget* menu = nullptr;  // a reference of ours (sunk)
  AppIndicator* indicator = nullptr;
  guint host_watch = 0;
  guint reach_check = 0;
  int rebuilds = 0;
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

std::expected<void, std::string> Tray::Widgets::build_indicator() {
  struct Item {
    const char* id;
    const char* text;
  };
  // The two items, "show" first, no separator, no accelerators.
  static constexpr Item items[] = {{"show", "Show Nimbrel"}, {"quit", "Quit"}};
  menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    if (entry == nullptr) return std::unexpected(fmt::format("cannot build the menu item \"{}\"", item.id));
    g_object_set_data(G_OBJECT(entry), "nimbrel-id", const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self) {
                       const auto* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(menu_item), "nimbrel-id"));
                       static_cast<Tray*>(self)->on_menu_event(id != nullptr ? id : "");
                     }),
                     &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // Items must be shown, or the indicator does not export them.
  gtk_widget_show_all(menu);

  indicator = app_indicator_new_with_path(kIndicatorId, kIconName,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          theme_path.c_str());
  if (indicator == nullptr) return std::unexpected(std::string("cannot build the tray icon"));
  // The title is what hosts show as the icon's tooltip.
  app_indicator_set_title(indicator, "Nimbrel");
  app_indicator_set_icon_full(indicator, kIconName, "Nimbrel");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void Tray::Widgets::release_indicator() {
  if (indicator != nullptr) g_object_unref(std::exchange(indicator, nullptr));
  if (menu != nullptr) g_object_unref(std::exchange(menu, nullptr));
}

void Tray::Widgets::check_reach_later() {
  if (reach_check != 0) return;
  reach_check = g_timeout_add_seconds(kReachHostSeconds, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Widgets*>(data);
    w->reach_check = 0;
    // "connected": the indicator holds a proxy to a host that is there.
    gboolean connected = FALSE;
    g_object_get(w->indicator, "connected", &connected, nullptr);
    if (connected || w->rebuilds >= kMaxRebuilds) return G_SOURCE_REMOVE;
    ++w->rebuilds;
    log::warn(log::target::kLib, "tray: the icon did not reach the tray host; building it again");
    w->release_indicator();
    if (auto built = w->build_indicator(); !built) {
      log::error(log::target::kLib, "tray: {}", built.error());
      return G_SOURCE_REMOVE;
    }
    // The host is still there (leaving would have cancelled this check):
    // the new indicator gets the same time.
    w->check_reach_later();
    return G_SOURCE_REMOVE;
  }, this);
}

void Tray::Widgets::watch_host() {
  if (!session_bus) return;
  auto appeared = +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Widgets*>(data)->check_reach_later();
  };
  auto vanished = +[](GDBusConnection*, const gchar*, gpointer data) {
    auto* w = static_cast<Widgets*>(data);
    if (w->reach_check != 0) g_source_remove(std::exchange(w->reach_check, 0));
  };
  host_watch = g_bus_watch_name_on_connection(session_bus.get(), kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              appeared, vanished, this, nullptr);
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(TrayHandlers handlers) {
  auto icon = write_tray_icon();
  if (!icon) return std::unexpected(icon.error());

  std::unique_ptr<Tray> tray(new Tray(std::move(handlers)));
  tray->widgets_ = std::make_unique<Widgets>(*tray);
  Widgets& w = *tray->widgets_;
  w.theme_path = icon->parent_path().string();
  GErrorOut bus_error;
  w.session_bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));
  if (auto built = w.build_indicator(); !built) return std::unexpected(built.error());
  w.watch_host();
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
