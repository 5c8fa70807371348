#include "shell/chosen_path.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(PathForPage, PassesUtf8PathsUnchangedAndRefusesAnyOtherBytes) {
  struct Case {
    std::string bytes;
    // Empty: passed on as it is; else the refusal.
    std::string refusal;
  };
  const Case cases[] = {
      {"/home/lab/results", ""},
      {"/home/lab/Messwerte März/Lauf 1", ""},
      {"/home/lab/\xe6\xb8\xac\xe5\xae\x9a/\xf0\x9f\xa7\xaa.csv", ""},  // CJK and an emoji
      {"/home/lab/\xef\xbf\xbd.csv", ""},  // a real U+FFFD in the name is UTF-8 like any other
      // Latin-1 "März": one byte that is no UTF-8.
      {"/home/lab/M\xe4rz",
       "The path /home/lab/M\xef\xbf\xbdrz is not valid UTF-8, so Nimbrel cannot use it; rename it "
       "or choose another"},
      // A bad byte in a folder above the chosen file counts as well.
      {"/home/\xff\xfe/x.csv",
       "The path /home/\xef\xbf\xbd\xef\xbf\xbd/x.csv is not valid UTF-8, so Nimbrel cannot use "
       "it; rename it or choose another"},
      // A sequence cut short at the end.
      {"/tmp/a\xe2\x82", "The path /tmp/a\xef\xbf\xbd is not valid UTF-8, so Nimbrel cannot use "
                         "it; rename it or choose another"},
      // Overlong "/" and an encoded surrogate: well-formed looking, not UTF-8.
      {"/tmp/\xc0\xaf" "etc", "The path /tmp/\xef\xbf\xbd\xef\xbf\xbd" "etc is not valid UTF-8, so "
                           "Nimbrel cannot use it; rename it or choose another"},
      {"/tmp/\xed\xa0\x80", "The path /tmp/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd is not valid "
                            "UTF-8, so Nimbrel cannot use it; rename it or choose another"},
  };
  for (const Case& c : cases) {
    auto path = path_for_page(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(path.has_value()) << c.bytes << ": " << path.error();
      EXPECT_EQ(*path, c.bytes);
    } else {
      ASSERT_FALSE(path.has_value()) << c.bytes;
      EXPECT_EQ(path.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace nimbrel
