#pragma once
// Captures the records of one log target while it lives, by making a
// facility with a recording standard-output writer the process's current
// one (nothing goes to a file). Records from any thread are kept in order,
// each as "LEVEL message".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log_facility.h"

namespace nimbrel::testing {

class LogCapture {
 public:
  // `timeout` is how long the wait_for_* calls wait before giving up.
  explicit LogCapture(std::string_view target,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : target_(target), timeout_(timeout) {
    log::LogOptions options;
    options.stdout_writer = [this](std::string_view line) { record(line); };
    previous_ = log::set_log_facility(std::make_shared<log::LogFacility>(std::move(options)));
  }
  ~LogCapture() { log::set_log_facility(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record of the target so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Same, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  bool contains(std::string_view line) const { return count(line) > 0; }
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }
  std::size_t count_starting_with(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return count_starting_locked(prefix);
  }
  // Waits until `line` was recorded at least n times.
  bool wait_for_line(std::string_view line, std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout_, [&] { return count_locked(line) >= n; });
  }
  // Waits until a line starting with prefix was recorded.
  bool wait_for_prefix(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout_, [&] { return count_starting_locked(prefix) > 0; });
  }

 private:
  // A line is "[date][time][target][LEVEL] message\n".
  void record(std::string_view line) {
    const std::string marker = "[" + target_ + "][";
    const auto at = line.find(marker);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + marker.size());
    const auto close = rest.find("] ");
    if (close == std::string_view::npos) return;
    std::string_view message = rest.substr(close + 2);
    if (message.ends_with('\n')) message.remove_suffix(1);
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(rest.substr(0, close)) + " " + std::string(message));
    }
    changed_.notify_all();
  }

  std::size_t count_locked(std::string_view line) const {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count_starting_locked(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  std::string target_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<log::LogFacility> previous_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace nimbrel::testing
