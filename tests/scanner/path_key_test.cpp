/*
 * Checks that path_key maps different spellings of one path to a single key, and that child_key
 * joins a key and an entry name with exactly one separator.
 */
#include "scanner/scan_session.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(PathKey, SpellingsOfOnePathShareAKey) {
  // Repeated and trailing slashes and inner "." segments are dropped, but a leading "." stays, and
  // "//" still keys as "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/data/in", "/data/in"},
      {"/data/in/", "/data/in"},
      {"/data//in", "/data/in"},
      {"/data/./in/.", "/data/in"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {".", "."},
      {"./in", "./in"},
      {".//in/", "./in"},
      {"in", "in"},
      {"a/../b", "a/../b"},  // ".." is not resolved: only the spelling counts
      {" /data", " /data"},  // white space is part of the name
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(path_key(path), key) << path;
  }
}

TEST(PathKey, ChildKeysJoinWithOneSeparator) {
  EXPECT_EQ(child_key("/data/in", "a.gcd"), "/data/in/a.gcd");
  EXPECT_EQ(child_key("/", "a.gcd"), "/a.gcd");
  EXPECT_EQ(child_key("", "a.gcd"), "a.gcd");
  // Because the parent is normalised first, children of "/data/in/" and "/data/in" get the same
  // key.
  EXPECT_EQ(child_key(path_key("/data/in/"), "a.gcd"), child_key(path_key("/data/in"), "a.gcd"));
}

}  // namespace
}  // namespace nimbrel
