/*
 * Checks PageSeal, which decides whether a bridge message came from the page itself. open()
 * returns Local and the inner call only for an object whose "page_seal" text equals the secret
 * exactly and which has a "call" member. Otherwise it returns Remote with the call the bridge then
 * reads and refuses. generate() makes a new secret for each run. page_script() writes the secret
 * into a script for a named handler channel.
 */
#include "shell/page_seal.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// The cases below reverse this text, cut one character off, add one and capitalise it, so the
// comparison must be exact and case-sensitive.
constexpr const char* kSecret = "0f127bcda41f749f943309c5f64d9593e4b8d41b2fbdb90ca53778b9ed9bdbaa";

nlohmann::json call() { return {{"cmd", "export_csv"}, {"args", {{"dest", "/tmp/x.csv"}}}}; }

TEST(PageSeal, OnlyAMessageSealedWithTheSecretComesFromThePage) {
  const PageSeal seal{kSecret};
  const std::string secret = kSecret;
  // Wraps any seal value together with the standard call in the envelope that open() reads.
  auto sealed = [](nlohmann::json with) { return nlohmann::json{{"page_seal", with}, {"call", call()}}; };
  struct Case {
    const char* name;
    nlohmann::json message;
    nlohmann::json read_as;  // the call the bridge then reads (and refuses)
  };
  const Case remote[] = {
      {"a bare call, as any frame posts it", call(), call()},
      {"another secret", sealed(std::string(secret.rbegin(), secret.rend())), call()},
      {"the secret cut short", sealed(secret.substr(0, 63)), call()},
      {"the secret and more", sealed(secret + "0"), call()},
      {"the secret in capitals",
       sealed("0F1E2D3C4B5A69780F1E2D3C4B5A69780F1E2D3C4B5A69780F1E2D3C4B5A6978"), call()},
      {"an empty seal", sealed(""), call()},
      {"a seal that is no text", sealed(nlohmann::json::array({secret})), call()},
      {"the secret without a call", {{"page_seal", secret}, {"cmd", "export_csv"}},
       {{"page_seal", secret}, {"cmd", "export_csv"}}},
      {"no object", nlohmann::json::array({secret, call()}), nlohmann::json::array({secret, call()})},
  };
  // Each case is Remote; a message with a "call" member hands on that inner call, and any other
  // message is handed on whole.
  for (const Case& c : remote) {
    SCOPED_TRACE(c.name);
    const auto opened = seal.open(c.message);
    EXPECT_EQ(opened.sender, PageContext::Remote);
    EXPECT_EQ(opened.call, c.read_as);
  }
  // Unreadable text stays unreadable: the bridge refuses it as such.
  EXPECT_TRUE(seal.open(nlohmann::json(nlohmann::json::value_t::discarded)).call.is_discarded());

  const auto opened = seal.open(sealed(secret));
  EXPECT_EQ(opened.sender, PageContext::Local);
  EXPECT_EQ(opened.call, call());
}

TEST(PageSeal, WithoutASecretNothingComesFromThePage) {
  // An empty secret must never match, not even an empty seal, so a PageSeal built without a secret
  // admits nothing as Local.
  const PageSeal seal{""};
  EXPECT_EQ(seal.open({{"page_seal", ""}, {"call", call()}}).sender, PageContext::Remote);
}

TEST(PageSeal, EachRunMakesItsOwnSecret) {
  const auto first = PageSeal::generate();
  const auto second = PageSeal::generate();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Both scripts name the same channel, so differing scripts show that the two generated secrets
  // differ.
  EXPECT_NE(first->page_script("nimbrel"), second->page_script("nimbrel"));
}

TEST(PageSeal, TheScriptSealsTheNamedChannelAndNeverShowsTheSecretInTheReplacement) {
  const std::string script = PageSeal{kSecret}.page_script("nimbrel");
  EXPECT_NE(script.find("handlers[\"nimbrel\"]"), std::string::npos) << script;
  // The secret is written once, into the outer function's variable; the
  // replacement (whose source the page can read) only names the variable.
  const auto at = script.find(kSecret);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(kSecret, at + 1), std::string::npos);
  const auto replacement = script.find("function postMessage");
  ASSERT_NE(replacement, std::string::npos);
  // The secret must appear before the replacement function and nowhere after it, so the
  // replacement's source text never contains it.
  EXPECT_GT(replacement, at);
  EXPECT_EQ(script.find(kSecret, replacement), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
