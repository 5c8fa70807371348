#include "scanner/gcd_name.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct NameCase {
  const char* name;
  bool matches;
};

TEST(GcdName, ExtensionRule) {
  const NameCase cases[] = {
      {"run.gcd", true},
      {"RUN.GCD", true},
      {"run.Gcd", true},
      {"a.b.gcd", true},
      {"..gcd", true},  // the last dot is not the first character
      {"run.gcdx", false},
      {"run.gcd.part", false},
      {".gcd", false},  // the only dot is the first character: no extension
      {"gcd", false},
      {"rungcd", false},
      {"run.", false},
      {"run.gc", false},
      {"run.g\xC3\xA7", false},  // three bytes that are not "gcd"
      {"run.\xEF\xBD\x87", false},  // a full-width letter is not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_gcd_extension(c.name), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel
