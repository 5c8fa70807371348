#pragma once
// The retry delay of a file the hub could not take yet. Pure arithmetic,
// usable from any thread.

#include <algorithm>
#include <cstdint>

namespace nimbrel {

inline constexpr std::uint64_t kRetryBaseSeconds = 5;
inline constexpr std::uint64_t kRetryMaxSeconds = 300;

// Seconds until the next attempt of a row that already has `attempts`
// earlier retries: 5, 10, 20, ... doubling, capped at 300. The exponent is
// clamped to 0..6 first, so a corrupt negative count starts over at 5 and a
// huge one cannot overflow the shift.
constexpr std::uint64_t retry_delay_seconds(std::int64_t attempts) {
  const auto exponent = static_cast<unsigned>(std::clamp<std::int64_t>(attempts, 0, 6));
  return std::min(kRetryBaseSeconds << exponent, kRetryMaxSeconds);
}

}  // namespace nimbrel
