#include "core/utf8.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

struct TextCase {
  std::string bytes;
  std::string text;
};

TEST(LossyUtf8, ReplacesEachMaximalIllFormedPart) {
  const std::string r = kFffd;
  const TextCase cases[] = {
      {"", ""},
      {"plain.gcd", "plain.gcd"},
      {"b\xC3\xA4r \xE2\x80\xA6 \xF0\x9F\x98\x80", "b\xC3\xA4r \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"bad\xFF.gcd", "bad" + r + ".gcd"},
      {"\x80\x80", r + r},                        // lone continuation bytes, one each
      {"\xC0\xAF", r + r},                        // overlong lead is never valid
      {"\xE2\x80", r},                            // truncated: one replacement
      {"\xE2\x80x", r + "x"},                     // cut short by an ASCII byte
      {"\xED\xA0\x80", r + r + r},                // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF0\x9F\x98", r},                        // truncated four-byte form
      {"a\xF0\x9F\x98\x80\xFF", "a\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace nimbrel
