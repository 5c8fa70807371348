#pragma once
// The signal by which the window's commands tell the event stream that the
// hub URL or the token changed: the stream drops its connection at once and
// reconnects with the settings read afresh. Raised from any thread; watched
// by the event stream's worker thread, which registers here the libcurl
// multi handle it is polling so that a signal (or a stop) wakes the poll.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nimbrel {

class App;

class ReconnectSignal {
 public:
  ReconnectSignal() = default;
  ReconnectSignal(const ReconnectSignal&) = delete;
  ReconnectSignal& operator=(const ReconnectSignal&) = delete;

  // Raises the counter by one (wrapping at 2^64) and the change number, and
  // wakes the stream if it is polling. Never fails.
  void raise();
  // Raised by every signal; the stream compares it with the one it saw last.
  std::uint64_t change_number() const { return changes_.load(); }
  // The counter itself; only the fact that it changed matters to the stream.
  std::uint64_t counter() const;

  // The worker's side: the multi handle polled now (null: none). A handle
  // must be detached before it is cleaned up.
  void attach(CURLM* multi);
  void detach();
  // Wakes the poll without raising anything (used to stop the worker).
  void wake();

 private:
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;  // guarded by mutex_
  CURLM* polled_ = nullptr;    // guarded by mutex_
  std::atomic<std::uint64_t> changes_{0};
};

// Raises the App's signal; does nothing when none is registered (the event
// stream has not started). Never fails.
void request_reconnect(const App& app);

}  // namespace nimbrel
