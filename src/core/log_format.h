#pragma once
// How a record becomes a line of text, and how a rotated log file is named.
// Pure functions; any thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"

namespace nimbrel::log {

// Where the facility takes "now" from: the time stamp of each line and the
// name of a rotated file. Tests inject a fixed or stepping clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The calendar fields of a moment in UTC.
struct UtcTime {
  int year, month, day, hour, minute, second;
};
UtcTime utc_time(std::chrono::system_clock::time_point when);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// Appends "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n" (UTC) to out.
template <class Out>
Out format_line_to(Out out, std::chrono::system_clock::time_point when, std::string_view target,
                   Level level, std::string_view message) {
  const UtcTime t = utc_time(when);
  return fmt::format_to(out, "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.year,
                        t.month, t.day, t.hour, t.minute, t.second, target, level_name(level),
                        message);
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message);

// "nimbrel_YYYY-MM-DD_HH-MM-SS.log" for a rotation at `when` (UTC).
std::string rotated_log_name(std::chrono::system_clock::time_point when);

}  // namespace nimbrel::log
