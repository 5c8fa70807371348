/*
 * Checks DownloadPace's verdict on a download: the bytes received at a moment after a common
 * start, against 1024 bytes per one-second window. Each case gets a fresh pace, and its looks run
 * in order because a verdict depends on the looks before it.
 */
#include "update/download_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Looks at a download at given moments (milliseconds from its start) with
// the bytes received by then, 1 KiB/s over one second required.
TEST(DownloadPace, EndsADownloadThatBringsTooLittleInAWindow) {
  struct Look {
    long at_ms;
    std::uint64_t received;
    bool too_slow;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
  };
  // Windows run on from the last window judged: stopped at 50000 bytes, the look at 2000 ms sees
  // none since 1000 ms; a first look at 2500 ms needs 2.5 × 1024 = 2560 bytes.
  const Case cases[] = {
      {"nothing judged before a window has passed", {{0, 0, false}, {999, 0, false}}},
      {"nothing at all", {{1000, 0, true}}},
      {"a trickle", {{500, 50, false}, {1000, 100, true}}},
      {"exactly the rate", {{1000, 1024, false}, {2000, 2048, false}}},
      {"steady above the rate, window after window",
       {{1000, 1100, false}, {2000, 2200, false}, {3000, 3300, false}, {4000, 4400, false}}},
      {"fast, then stopped: the next window ends it",
       {{1000, 50000, false}, {1500, 50000, false}, {1999, 50000, false}, {2000, 50000, true}}},
      {"a late look needs the bytes of its real length", {{2500, 2500, true}}},
      {"a late look with them passes", {{2500, 2560, false}, {3500, 3584, false}}},
  };
  const auto start = DownloadPace::Clock::now();
  for (const auto& c : cases) {
    DownloadPace pace(1024, 1s, start);
    for (const auto& look : c.looks) {
      EXPECT_EQ(pace.too_slow(start + std::chrono::milliseconds(look.at_ms), look.received), look.too_slow)
          << c.what << " at " << look.at_ms << " ms";
    }
  }
}

}  // namespace
}  // namespace nimbrel
