#include "shell/page_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/embedded_page.h"

namespace nimbrel {
namespace {

// The policy as directive name -> sources; a directive given twice fails.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream parts(policy);
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::istringstream words(part);
    std::string name;
    if (!(words >> name)) continue;
    EXPECT_FALSE(out.contains(name)) << name << " given twice in " << policy;
    auto& sources = out[name];
    for (std::string source; words >> source;) sources.push_back(source);
  }
  return out;
}

using Sources = std::vector<std::string>;

TEST(PagePolicy, LetsThePageLoadItsOwnFilesAndNothingElse) {
  const std::string hash(embedded_script_hash());
  const auto policy = directives(page_content_security_policy(hash));

  // Every fetch the page does not make (fonts, connections, frames, workers,
  // plugins, media) falls back to nothing.
  EXPECT_EQ(policy.at("default-src"), Sources{"'none'"});
  // These do not fall back to default-src, so they must be given.
  for (const char* name : {"base-uri", "form-action", "frame-ancestors"}) {
    EXPECT_EQ(policy.at(name), Sources{"'none'"}) << name;
  }
  // The page's script is named by its hash; no directive names anything
  // outside the page's own origin, and nothing inline or evaluated is let in.
  EXPECT_NE(std::ranges::find(policy.at("script-src"), hash), policy.at("script-src").end());
  for (const auto& [name, sources] : policy) {
    for (const auto& source : sources) {
      EXPECT_TRUE(source == "'self'" || source == "'none'" || source == hash) << name << " " << source;
    }
  }
}

}  // namespace
}  // namespace nimbrel
