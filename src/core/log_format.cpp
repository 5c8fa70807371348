/*
 * Turns a moment into UTC calendar fields and builds log lines and rotated file names from them.
 * format_line and rotated_log_name both go through utc_time, so a line's time stamp and a rotation
 * name round the second the same way.
 */
#include "core/log_format.h"

#include <ctime>
#include <iterator>

namespace nimbrel::log {

UtcTime utc_time(std::chrono::system_clock::time_point when) {
  // floor, not a cast: a moment just before a full second belongs to the
  // second before it, also before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // struct tm counts years from 1900 and months from 0, so a tm_mon of 0 becomes month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the five enumerators; it is printed as TRACE.
  return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message) {
  std::string line;
  // Goes through the same template as direct formatting, so both give identical text;
  // back_inserter grows the string as fmt writes.
  format_line_to(std::back_inserter(line), when, target, level, message);
  return line;
}

std::string rotated_log_name(std::chrono::system_clock::time_point when) {
  const UtcTime t = utc_time(when);
  // Fields are zero-padded: month 3, day 7 at 09:05:03 UTC gives "_03-07_09-05-03.log" after the
  // year.
  return fmt::format("nimbrel_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.year, t.month, t.day,
                     t.hour, t.minute, t.second);
}

}  // namespace nimbrel::log
