#include "scanner/lossy_utf8.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

struct TextCase {
  std::string bytes;
  bool valid;
  std::string text;
};

TEST(LossyUtf8, ReplacesEachMaximalIllFormedPart) {
  const std::string r = kFffd;
  const TextCase cases[] = {
      {"", true, ""},
      {"plain.gcd", true, "plain.gcd"},
      {"b\xC3\xA4r \xE2\x80\xA6 \xF0\x9F\x98\x80", true, "b\xC3\xA4r \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"bad\xFF.gcd", false, "bad" + r + ".gcd"},
      {"\x80\x80", false, r + r},                        // lone continuation bytes, one each
      {"\xC0\xAF", false, r + r},                        // overlong lead is never valid
      {"\xE2\x80", false, r},                            // truncated: one replacement
      {"\xE2\x80x", false, r + "x"},                     // cut short by an ASCII byte
      {"\xED\xA0\x80", false, r + r + r},                // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},        // above U+10FFFF
      {"\xF0\x9F\x98", false, r},                        // truncated four-byte form
      {"a\xF0\x9F\x98\x80\xFF", false, "a\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.text;
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace nimbrel
