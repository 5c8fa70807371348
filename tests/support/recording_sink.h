#pragma once
// An event sink that records every event, for tests that check what reached
// the page. Thread-safe; wait_for() blocks until a count is reached.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"

namespace nimbrel::testing {

class RecordingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::string(payload_json));
    }
    changed_.notify_all();
    return {};
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == event ? 1 : 0;
    return n;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Waits until at least n events named event were recorded.
  bool wait_for(std::string_view event, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e.first == event ? 1 : 0;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace nimbrel::testing
