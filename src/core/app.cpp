/*
 * Implements the App handle. The directory getters pass each configured path to ensure_dir on
 * every call and cache nothing. The three shared-state slots are read and written under one mutex.
 * emit forwards unchanged to the event sink.
 */
#include "core/app.h"

#include <utility>

namespace nimbrel {

// events_ is kept as a reference, so the sink must outlive the App.
App::App(AppPaths paths, EventSink& events, PlatformServices services)
    : paths_(std::move(paths)), events_(events), services_(services) {}

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return ensure_dir(paths_.config_dir);
}
std::expected<std::filesystem::path, std::string> App::data_dir() const {
  return ensure_dir(paths_.data_dir);
}
std::expected<std::filesystem::path, std::string> App::log_dir() const {
  return ensure_dir(paths_.log_dir);
}

// A getter returns a shared_ptr copy, so its caller keeps the object alive even after the slot is
// replaced.
void App::set_db(std::shared_ptr<Db> db) {
  std::lock_guard lock(slots_mutex_);
  db_ = std::move(db);
}
std::shared_ptr<Db> App::db() const {
  std::lock_guard lock(slots_mutex_);
  return db_;
}
void App::set_scan_reset(std::shared_ptr<ScanReset> reset) {
  std::lock_guard lock(slots_mutex_);
  scan_reset_ = std::move(reset);
}
std::shared_ptr<ScanReset> App::scan_reset() const {
  std::lock_guard lock(slots_mutex_);
  return scan_reset_;
}
void App::set_reconnect_signal(std::shared_ptr<ReconnectSignal> signal) {
  std::lock_guard lock(slots_mutex_);
  reconnect_signal_ = std::move(signal);
}
std::shared_ptr<ReconnectSignal> App::reconnect_signal() const {
  std::lock_guard lock(slots_mutex_);
  return reconnect_signal_;
}

std::expected<void, std::string> App::emit(std::string_view event,
                                           std::string_view payload_json) const {
  return events_.emit(event, payload_json);
}

}  // namespace nimbrel
