/*
 * Checks that PathSet is an exact set of string keys. insert reports whether the key was new,
 * contains matches whole keys only, and the Cursor form of contains must answer like the plain
 * form in any lookup order. Cursor state stays valid across insert and clear.
 */
#include "scanner/path_set.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Builds n distinct keys that share a long prefix, for example "/data/in/run-0.gcd", so lookups
// must compare whole keys.
std::vector<std::string> keys(int n, const std::string& stem) {
  std::vector<std::string> result;
  for (int i = 0; i < n; ++i) result.push_back("/data/in/" + stem + std::to_string(i) + ".gcd");
  return result;
}

TEST(PathSet, InsertsEachKeyOnceAndFindsExactlyThoseKeys) {
  PathSet set;
  EXPECT_FALSE(set.contains("/a"));
  EXPECT_TRUE(set.insert("/a"));
  EXPECT_FALSE(set.insert("/a"));
  // The prefix "/a" is already present, yet "/ab" must still count as new.
  EXPECT_TRUE(set.insert("/ab"));  // a key that extends another
  EXPECT_TRUE(set.insert(""));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains("/a"));
  EXPECT_TRUE(set.contains("/ab"));
  EXPECT_TRUE(set.contains(""));
  EXPECT_FALSE(set.contains("/abc"));
  EXPECT_FALSE(set.contains("/A"));
}

// The 20,000 inserts make the set grow many times. The 20,000 absent keys differ from the present
// ones only in the stem.
TEST(PathSet, StaysExactAcrossManyGrowths) {
  PathSet set;
  const auto present = keys(20'000, "run-");
  for (const auto& k : present) ASSERT_TRUE(set.insert(k));
  EXPECT_EQ(set.size(), present.size());
  for (const auto& k : present) ASSERT_TRUE(set.contains(k)) << k;
  for (const auto& k : keys(20'000, "other-")) ASSERT_FALSE(set.contains(k)) << k;
}

TEST(PathSet, CursorLookupsAnswerLikePlainLookupsInAnyOrder) {
  PathSet set;
  const auto present = keys(500, "run-");
  for (const auto& k : present) set.insert(k);
  const auto absent = keys(100, "other-");

  std::vector<std::string> in_order = present;  // the order they were inserted
  std::vector<std::string> shuffled = present;
  shuffled.insert(shuffled.end(), absent.begin(), absent.end());
  // A fixed seed of 7 makes the shuffled order the same on every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::string> mostly_in_order = present;  // a few new entries in between
  for (std::size_t i = 0; i < absent.size(); ++i) {
    // Each insert shifts the later entries, so the absent keys end up at indexes 0, 5, 10 and so
    // on, with four present keys between each pair.
    mostly_in_order.insert(mostly_in_order.begin() + static_cast<long>(i * 5), absent[i]);
  }

  for (const auto* order : {&in_order, &shuffled, &mostly_in_order}) {
    // A fresh cursor for each order is reused for every lookup in it, so a cursor carrying state
    // from the previous key must not change an answer.
    PathSet::Cursor cursor;
    for (const auto& k : *order) EXPECT_EQ(set.contains(k, cursor), set.contains(k)) << k;
  }
}

TEST(PathSet, ClearForgetsEverything) {
  PathSet set;
  for (const auto& k : keys(100, "run-")) set.insert(k);
  set.clear();
  EXPECT_TRUE(set.empty());
  PathSet::Cursor cursor;
  // A cursor used after clear must not report the forgotten key.
  EXPECT_FALSE(set.contains("/data/in/run-0.gcd", cursor));
  EXPECT_TRUE(set.insert("/data/in/run-0.gcd"));
  // The same cursor must then find a key inserted after its last lookup.
  EXPECT_TRUE(set.contains("/data/in/run-0.gcd", cursor));
  EXPECT_FALSE(set.contains("/data/in/run-1.gcd"));
}

}  // namespace
}  // namespace nimbrel
