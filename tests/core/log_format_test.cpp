/*
 * Checks the pure formatting helpers: format_line builds one bracketed line from a UTC time to the
 * second, a target, a level name and the message; rotated_log_name turns a time into the rotated
 * file name; and passes_level_caps holds a fixed set of platform target prefixes below Info. Each
 * test is table-driven, so a new case is one more row.
 */
#include "core/log_format.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"

namespace nimbrel::log {
namespace {

using namespace std::chrono;

// Builds a UTC time_point from calendar fields; extra adds sub-second time that the formats must
// drop.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             milliseconds extra = milliseconds(0)) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) + extra;
}

struct LineCase {
  system_clock::time_point when;
  std::string_view target;
  Level level;
  std::string_view message;
  std::string_view line;
};

TEST(LogLine, IsBuiltFromUtcTimeTargetLevelAndMessage) {
  // The 999 ms cases show truncation, not rounding: 23:59:59.999 stays 23:59:59 on the same day.
  const LineCase cases[] = {
      {utc(2026, 12, 15, 4, 24, 43), target::kLib, Level::Info, "Nimbrel 1.5.0 starting",
       "[2026-12-15][04:24:43][nimbrel_lib][INFO] Nimbrel 1.5.0 starting\n"},
      {utc(2027, 1, 2, 3, 4, 5), target::kScanner, Level::Error, "scanner: gone",
       "[2027-01-02][03:04:05][nimbrel_lib::scanner][ERROR] scanner: gone\n"},
      {utc(2027, 1, 2, 23, 59, 59, milliseconds(999)), target::kEvents, Level::Warn, "w",
       "[2027-01-02][23:59:59][nimbrel_lib::events][WARN] w\n"},
      {utc(1999, 7, 31, 12, 0, 0), target::kUploader, Level::Debug, "cmd get_files",
       "[1999-07-31][12:00:00][nimbrel_lib::uploader][DEBUG] cmd get_files\n"},
      {utc(2026, 2, 28, 0, 0, 0), target::kWebview, Level::Trace, "",
       "[2026-02-28][00:00:00][webview][TRACE] \n"},
      // The message is data, never a format string of its own.
      {utc(2026, 2, 28, 0, 0, 0), "curl", Level::Info, "{} {:x} [x]",
       "[2026-02-28][00:00:00][curl][INFO] {} {:x} [x]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.when, c.target, c.level, c.message), c.line);
  }
}

TEST(LogLine, RotatedNameCarriesTheUtcTimeWithDashes) {
  EXPECT_EQ(rotated_log_name(utc(2026, 12, 15, 4, 24, 43)), "nimbrel_2026-12-15_04-24-43.log");
  EXPECT_EQ(rotated_log_name(utc(2027, 1, 2, 3, 4, 5, milliseconds(999))),
            "nimbrel_2027-01-02_03-04-05.log");
}

// passes says whether a record of that level and target gets through the caps.
struct CapCase {
  std::string_view target;
  Level level;
  bool passes;
};

TEST(LevelCaps, PlatformTargetsPassOnlyAtInfoAndAbove) {
  const CapCase cases[] = {
      {target::kHttpClient, Level::Debug, false},
      {target::kHttpClient, Level::Trace, false},
      {target::kHttpClient, Level::Info, true},
      {target::kHttpClient, Level::Warn, true},
      {target::kHttpClient, Level::Error, true},
      {target::kHttp1, Level::Debug, false},
      {target::kHttp2, Level::Trace, false},
      {target::kHttpConnection, Level::Debug, false},
      {target::kTls, Level::Debug, false},
      {target::kTls, Level::Info, true},
      {target::kCredentialStore, Level::Trace, false},
      {target::kCredentialStore, Level::Warn, true},
      // A prefix covers what continues it with "::", nothing else.
      {"curl::http2::stream", Level::Debug, false},
      {"libsecret::item", Level::Debug, false},
      {"curly", Level::Debug, true},
      {"curl:", Level::Debug, true},
      {"curl::", Level::Debug, false},
      {"opensslx", Level::Trace, true},
      {"my::curl", Level::Debug, true},
      // The program's own records are never capped.
      {target::kLib, Level::Trace, true},
      {target::kScanner, Level::Debug, true},
      {target::kUploader, Level::Debug, true},
      {target::kEvents, Level::Trace, true},
      {target::kWebview, Level::Debug, true},
  };
  for (const auto& c : cases) {
    // The failure message names the target and level, so a failing row can be found quickly.
    EXPECT_EQ(passes_level_caps(c.level, c.target), c.passes)
        << c.target << " at " << level_name(c.level);
  }
}

}  // namespace
}  // namespace nimbrel::log
