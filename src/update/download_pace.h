#pragma once
// Tells when a download has become too slow to wait for: it must bring in
// at least min_bytes_per_second on average over each window, the windows
// following one another from the start of the request (the wait for the
// server's first byte counts). A window is measured from one look to the
// next that is at least `window` later, and the bytes it must hold grow with
// its real length, so a late look is judged fairly. Plain value; one thread.

#include <chrono>
#include <cstdint>

namespace nimbrel {

class DownloadPace {
 public:
  using Clock = std::chrono::steady_clock;

  DownloadPace(std::uint64_t min_bytes_per_second, std::chrono::milliseconds window,
               Clock::time_point start)
      : min_rate_(min_bytes_per_second), window_(window), window_start_(start) {}

  // received: the bytes of the package so far. True when the window that
  // ends now brought in too little.
  bool too_slow(Clock::time_point now, std::uint64_t received) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
    if (elapsed < window_) return false;
    const std::uint64_t needed =
        min_rate_ * static_cast<std::uint64_t>(elapsed.count()) / 1000;
    const std::uint64_t came = received - received_at_start_;
    if (came < needed) return true;
    window_start_ = now;
    received_at_start_ = received;
    return false;
  }

 private:
  std::uint64_t min_rate_;
  std::chrono::milliseconds window_;
  Clock::time_point window_start_;
  std::uint64_t received_at_start_ = 0;
};

}  // namespace nimbrel
