/*
 * Tests parse_semantic_version and compare_precedence against the SemVer grammar: three numeric
 * parts without leading zeros, an optional dot-separated pre-release after '-', and build metadata
 * after '+'. text() must give back the exact input, precedence is checked pairwise over an
 * ascending list, and build metadata must not change precedence while still making two values
 * unequal.
 */
#include "core/semantic_version.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel {
namespace {

TEST(SemanticVersion, ReadsValidVersions) {
  struct Case {
    const char* text;
    SemanticVersion want;
  };
  // Fields are major, minor, patch, pre-release and build metadata; the last two are empty when
  // absent.
  const Case cases[] = {
      {"1.5.0", {1, 5, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemanticVersion, RefusesMalformedVersions) {
  // Rejected: missing or extra parts, leading zeros in numbers and numeric pre-release
  // identifiers, an empty suffix or identifier, characters such as '_', a prefix or leading space,
  // and a major above the 64-bit maximum.
  for (const char* text : {"", "1", "1.5", "1.5.0.0", "01.5.0", "1.05.0", "1.5.x", "1.5.0-",
                           "1.5.0+", "1.5.0-01", "1.5.0-a..b", "1.5.0-a_b", "v1.5.0", " 1.5.0",
                           "1.5.-0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version is lower than the next one; the list is SemVer's own
  // example of precedence, plus numbers that outgrow one digit.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.1",       "1.2.0",
      "1.10.0",        "2.0.0-0",     "2.0.0",            "10.0.0",      "18446744073709551615.0.0"};
  // Every pair is compared, so the diagonal checks equality and swapped pairs check the reverse
  // order; for example beta.2 < beta.11 because numeric identifiers compare as numbers.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semantic_version(ascending[i]);
      auto b = parse_semantic_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemanticVersion, BuildMetadataHasNoPrecedence) {
  struct Case {
    const char* a;
    const char* b;
  };
  for (const auto& c : {Case{"1.5.0+build.7", "1.5.0"}, Case{"1.5.0+a", "1.5.0+b"},
                        Case{"1.5.0-rc.1+x", "1.5.0-rc.1"}}) {
    auto a = parse_semantic_version(c.a);
    auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a && b);
    // Precedence is equal while the values stay unequal, because the build texts differ.
    EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::equal) << c.a << " vs " << c.b;
    EXPECT_NE(*a, *b) << "the texts differ, so the values do";
  }
}

}  // namespace
}  // namespace nimbrel
