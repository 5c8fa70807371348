#include "shell/page_address.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(PageAddress, OnlyThePageItselfIsADocumentWhileAllOfItsFilesMayBeLoaded) {
  struct Case {
    const char* uri;
    bool file;      // served to the page
    bool document;  // may be shown in the view
  };
  const Case cases[] = {
      {"nimbrel://localhost/", true, true},
      {"nimbrel://localhost/index.html", true, true},
      {"nimbrel://localhost/?tab=settings", true, true},
      {"nimbrel://localhost/index.html?x=1#top", true, true},
      {"nimbrel://localhost/#results", true, true},
      {"nimbrel://localhost/nimbrel.svg", true, false},
      {"nimbrel://localhost/assets/index-1a2b.js", true, false},
      {"nimbrel://localhost/missing", true, false},
      {"nimbrel://localhost/index.html/", true, false},
      {"nimbrel://localhost/index.htm", true, false},
      {"nimbrel://localhost//", true, false},
      {"nimbrel://localhost/%69ndex.html", true, false},
      {"nimbrel://localhost/nimbrel.svg?/index.html", true, false},
      {"nimbrel://localhost", false, false},
      {"nimbrel://localhost.evil/", false, false},
      {"nimbrel://localhost:8080/", false, false},
      {"nimbrel://other/", false, false},
      {"http://localhost/", false, false},
      {"about:blank", false, false},
      {"about:srcdoc", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_page_file_address(c.uri), c.file);
    EXPECT_EQ(is_page_document_address(c.uri), c.document);
  }
}

TEST(PageAddress, TheScriptPatternsNameThePageAndNothingWider) {
  for (const std::string& pattern : page_document_patterns()) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(pattern.starts_with("nimbrel://localhost/"));
    // A pattern is a document address; its wildcard stands for a query or a
    // fragment only.
    const std::string bare = pattern.substr(0, pattern.find('*'));
    EXPECT_TRUE(is_page_document_address(bare));
    EXPECT_TRUE(pattern.find('*') == std::string::npos ||
                (pattern.ends_with("?*") || pattern.ends_with("#*")));
  }
  // The count pins the list, so any added pattern must also pass the checks above.
  EXPECT_EQ(page_document_patterns().size(), 6u);
}

}  // namespace
}  // namespace nimbrel
