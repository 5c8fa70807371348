#pragma once
// The application handle: resolved directories, the shared-state slots that
// start-up fills once, the event sink towards the page, and the platform
// services. One App lives for the whole process; workers and commands hold a
// reference to it. Any thread may use it.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/event_sink.h"
#include "core/paths.h"

namespace nimbrel {

class Db;
class ReconnectSignal;
class CredentialStore;
class Notifier;
class LoginItem;
class WindowOps;

// Asks the scanner to forget what it remembered between passes; set by the
// command that clears the local history, swapped back by the scanner.
struct ScanReset {
  std::atomic<bool> requested{false};
};

// The desktop services the core reaches through small interfaces. Null
// pointers mean "not available here" (tests that do not need them).
struct PlatformServices {
  CredentialStore* credentials = nullptr;
  Notifier* notifier = nullptr;
  LoginItem* login_item = nullptr;
  WindowOps* window = nullptr;
};

class App {
 public:
  App(AppPaths paths, EventSink& events, PlatformServices services);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppPaths& paths() const { return paths_; }

  // The configuration and data directory, created with every missing parent.
  std::expected<std::filesystem::path, std::string> config_dir() const;
  std::expected<std::filesystem::path, std::string> data_dir() const;
  std::expected<std::filesystem::path, std::string> log_dir() const;

  // Shared-state slots. Each is set once at start-up; a lookup of a slot that
  // was never set returns null instead of failing.
  void set_db(std::shared_ptr<Db> db);
  std::shared_ptr<Db> db() const;
  void set_scan_reset(std::shared_ptr<ScanReset> reset);
  std::shared_ptr<ScanReset> scan_reset() const;
  void set_reconnect_signal(std::shared_ptr<ReconnectSignal> signal);
  std::shared_ptr<ReconnectSignal> reconnect_signal() const;

  // Emits an application event to the page; payload is JSON text.
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json = "null") const;

  // Extra certificate authority for HTTPS, used by the tests to trust their
  // own hub; empty in the program, which trusts the system store only.
  void set_test_ca_file(std::filesystem::path file) { test_ca_file_ = std::move(file); }
  const std::filesystem::path& test_ca_file() const { return test_ca_file_; }

  // Held by every load-change-save of config.json, so that two writers in
  // different threads (a settings command on the GUI thread, a token save on
  // its own thread) cannot undo each other's change. Never held across a
  // network request.
  std::mutex& config_write_lock() const { return config_write_mutex_; }

  CredentialStore* credentials() const { return services_.credentials; }
  Notifier* notifier() const { return services_.notifier; }
  LoginItem* login_item() const { return services_.login_item; }
  WindowOps* window() const { return services_.window; }

 private:
  AppPaths paths_;
  EventSink& events_;
  PlatformServices services_;
  std::filesystem::path test_ca_file_;

  mutable std::mutex config_write_mutex_;
  mutable std::mutex slots_mutex_;
  std::shared_ptr<Db> db_;
  std::shared_ptr<ScanReset> scan_reset_;
  std::shared_ptr<ReconnectSignal> reconnect_signal_;
};

// The event every change of the files table is followed by.
inline constexpr std::string_view kFilesChanged = "files-changed";

}  // namespace nimbrel
