#pragma once
// Rests of the worker threads: a sleep that ends early when the thread is
// asked to stop, so tests (and nothing else) can stop a worker at any time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace nimbrel {

// Sleeps for `duration` or until `stop` is requested. Returns false when
// stopped.
template <class Rep, class Period>
bool rest_for(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace nimbrel
