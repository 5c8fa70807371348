#include "events/reconnect_signal.h"

#include <memory>

#include "core/app.h"

namespace nimbrel {

void ReconnectSignal::raise() {
  std::lock_guard lock(mutex_);
  ++counter_;  // unsigned: wraps at 2^64
  // The change number is raised before the wake-up, so the woken poll sees it.
  changes_.fetch_add(1);
  if (polled_ != nullptr) curl_multi_wakeup(polled_);
}

std::uint64_t ReconnectSignal::counter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

void ReconnectSignal::attach(CURLM* multi) {
  std::lock_guard lock(mutex_);
  polled_ = multi;
}

void ReconnectSignal::detach() {
  std::lock_guard lock(mutex_);
  polled_ = nullptr;
}

void ReconnectSignal::wake() {
  std::lock_guard lock(mutex_);
  if (polled_ != nullptr) curl_multi_wakeup(polled_);
}

void request_reconnect(const App& app) {
  if (const auto signal = app.reconnect_signal()) signal->raise();
}

}  // namespace nimbrel
