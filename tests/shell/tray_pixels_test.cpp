#include "shell/tray_pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace nimbrel {
namespace {

struct Rgba {
  int r, g, b, a;
};

Rgba at(int x, int y) {
  const auto i = static_cast<std::size_t>((y * kTrayIconSize + x) * 4);
  return {kTrayPixels[i], kTrayPixels[i + 1], kTrayPixels[i + 2], kTrayPixels[i + 3]};
}

bool is_drop(Rgba p) { return p.a == 255 && p.r == 0x84 && p.g == 0x8d && p.b == 0xdb; }

TEST(TrayPixels, WhiteRoundedSquareInsideAThreePixelTransparentMargin) {
  static_assert(kTrayPixels.size() == 4096);
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      const bool margin = x < 3 || y < 3 || x >= kTrayIconSize - 3 || y >= kTrayIconSize - 3;
      if (margin) {
        EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
      }
    }
  }
  // The square's edges start right after the margin, its corners are rounded
  // (partly transparent) and smoothed (some alpha between 0 and 255).
  for (auto [x, y] : std::array<std::array<int, 2>, 4>{{{3, 16}, {28, 16}, {16, 3}, {5, 26}}}) {
    const Rgba p = at(x, y);
    EXPECT_TRUE(p.a == 255 && p.r == 255 && p.g == 255 && p.b == 255) << x << "," << y;
  }
  EXPECT_LT(at(3, 3).a, 128);
  bool smoothed = false;
  for (int i = 0; i < 4096; i += 4) smoothed |= kTrayPixels[i + 3] > 0 && kTrayPixels[i + 3] < 255;
  EXPECT_TRUE(smoothed);
}

TEST(TrayPixels, DropStandsPointUpNearTheCentre) {
  // Width of the drop colour per row: it starts narrow at the tip and widens
  // downwards to its round body.
  int first_row = -1;
  int widest_row = -1;
  int widest = 0;
  int top_width = 0;
  for (int y = 0; y < kTrayIconSize; ++y) {
    int width = 0;
    for (int x = 0; x < kTrayIconSize; ++x) width += is_drop(at(x, y)) ? 1 : 0;
    if (width > 0 && first_row < 0) {
      first_row = y;
      top_width = width;
    }
    if (width > widest) {
      widest = width;
      widest_row = y;
    }
  }
  ASSERT_GE(first_row, 0) << "no pixel of the drop colour";
  EXPECT_LE(top_width, 2);
  EXPECT_GT(widest_row, first_row + 6);
  EXPECT_GE(widest, 10);
  EXPECT_TRUE(is_drop(at(15, 18)));
  EXPECT_TRUE(is_drop(at(16, 18)));
}

}  // namespace
}  // namespace nimbrel
