/*
 * Drives token_entry, get_token, store_token and delete_token against an in-memory credential
 * store rather than a keyring. The fixture builds an App whose credential service is store_, so
 * tests can read back what was written (entry, writes, empty) and plant values or failures (put,
 * fail_all) under the fixed service and user. Cases cover the fixed entry, a missing entry, the
 * 1280 UTF-16 code-unit limit, text that is not UTF-8 in both directions, the caller text for each
 * CredentialError kind, and an App that has no credential store at all.
 */
#include "store/token_store.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/app.h"
#include "platform/credential_store.h"
#include "support/memory_credential_store.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {


// limit defaults to 0; only the Ambiguous case passes 2, which appears as the count in its
// expected text.
CredentialError error_of(CredentialError::Kind kind, std::string detail, std::size_t limit = 0) {
  CredentialError error;
  error.kind = kind;
  error.detail = std::move(detail);
  error.limit = limit;
  return error;
}

// Concatenates piece times times: repeat("é", 2) is "éé", four bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class TokenStoreTest : public testing::SandboxedTest {
 protected:
  // The App needs the sandbox's paths, so it is built here; store_ and sink_ are declared before
  // app_ and so outlive it.
  void SetUp() override {
    SandboxedTest::SetUp();
    PlatformServices services;
    services.credentials = &store_;
    app_.emplace(app_paths(), sink_, services);
  }
  const App& app() const { return *app_; }

  // Left protected so tests can inspect the store and plant entries or failures in it.
  testing::MemoryCredentialStore store_;
  NullEventSink sink_;

 private:
  std::optional<App> app_;
};

TEST_F(TokenStoreTest, EntryIsTheFixedServiceAndUser) {
  auto entry = token_entry(app());
  ASSERT_TRUE(entry) << entry.error();
  // The entry points at the fixture's own store.
  EXPECT_EQ(entry->store, &store_);
  EXPECT_EQ(entry->service, "com.quessel.nimbrel");
  EXPECT_EQ(entry->user, "hub-token");

  ASSERT_TRUE(store_token(app(), "  tok  "));
  // Stored as given: trimming is the caller's business.
  EXPECT_EQ(store_.entry("com.quessel.nimbrel", "hub-token"), "  tok  ");
}

TEST_F(TokenStoreTest, MissingEntryIsNoTokenAndDeletesCleanly) {
  auto token = get_token(app());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, std::nullopt);
  EXPECT_TRUE(delete_token(app()));

  ASSERT_TRUE(store_token(app(), "abc"));
  EXPECT_TRUE(delete_token(app()));
  EXPECT_TRUE(store_.empty());
  EXPECT_TRUE(delete_token(app()));
}

struct LengthCase {
  const char* name;
  std::string token;
  bool accepted;
};

class TokenLengthTest : public TokenStoreTest, public ::testing::WithParamInterface<LengthCase> {};

// The limit counts UTF-16 code units, not bytes or characters: a character
// outside the Basic Multilingual Plane takes two.
TEST_P(TokenLengthTest, LimitIs1280Utf16CodeUnits) {
  const LengthCase& c = GetParam();
  auto stored = store_token(app(), c.token);
  if (c.accepted) {
    ASSERT_TRUE(stored) << stored.error();
    auto token = get_token(app());
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, c.token);
  } else {
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Attribute 'secret' is longer than platform limit of 1280 chars");
    EXPECT_EQ(store_.writes(), 0u);  // refused before it reaches the store
  }
}

// "é" is two UTF-8 bytes but one code unit, so 1280 of them (2560 bytes) pass; each emoji is four
// bytes and two code units, so 640 make exactly 1280 and one more "a" makes 1281; the lambda names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenLengthTest,
    ::testing::Values(LengthCase{"Ascii1280", repeat("a", 1280), true},
                      LengthCase{"Ascii1281", repeat("a", 1281), false},
                      LengthCase{"TwoByte1280", repeat("é", 1280), true},
                      LengthCase{"TwoByte1281", repeat("é", 1281), false},
                      LengthCase{"Surrogates1280", repeat("😀", 640), true},
                      LengthCase{"Surrogates1281", repeat("😀", 640) + "a", false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Invalid UTF-8 is refused before any write reaches the store.
TEST_F(TokenStoreTest, TextThatIsNotUtf8IsRefusedBothWays) {
  auto stored = store_token(app(), "tok\xff");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(store_.writes(), 0u);

  // Puts bytes that are not valid UTF-8 straight into the store, past store_token's check, to show
  // that reading checks them too.
  store_.put("com.quessel.nimbrel", "hub-token", "\xc3\x28");
  auto token = get_token(app());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Data is not UTF-8 encoded");
}

TEST_F(TokenStoreTest, StoreFailuresReachTheCallerAsTheirText) {
  const std::pair<CredentialError, std::string> cases[] = {
      {error_of(CredentialError::Kind::PlatformFailure, "Object does not exist"),
       "Platform secure storage failure: Object does not exist"},
      {error_of(CredentialError::Kind::NoStorageAccess, "no bus"),
       "Couldn't access platform secure storage: no bus"},
      {error_of(CredentialError::Kind::Ambiguous, "[/a/1, /a/2]", 2),
       "Entry is matched by 2 credentials: [/a/1, /a/2]"},
  };
  // Each pass sets the one error that all three calls must then report as the paired text.
  for (const auto& [error, text] : cases) {
    store_.fail_all(error);
    auto token = get_token(app());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), text);
    auto stored = store_token(app(), "t");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), text);
    auto deleted = delete_token(app());
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), text);
  }
}

TEST(TokenStoreWithoutBackend, EveryCallSaysStorageCannotBeReached) {
  NullEventSink sink;
  // A default PlatformServices has no credential store.
  const App app(AppPaths{}, sink, PlatformServices{});
  const std::string text = "Couldn't access platform secure storage: no credential store";

  // Even building the entry fails, before any store call could be made.
  auto entry = token_entry(app);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), text);
  auto token = get_token(app);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), text);
  auto stored = store_token(app, "t");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), text);
  auto deleted = delete_token(app);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), text);
}

}  // namespace
}  // namespace nimbrel
