#pragma once
// The instant the log tests' injected clocks stand at.

#include <chrono>

namespace nimbrel::testing {

// 2026-12-15 04:24:43 UTC: the time stamps and rotated-file names the log
// tests expect are written from it.
inline const std::chrono::system_clock::time_point kT0 =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(4) +
    std::chrono::minutes(24) + std::chrono::seconds(43);

}  // namespace nimbrel::testing
