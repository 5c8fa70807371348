/*
 * Tests for normalizing a hub URL and for check_token, which asks a hub's /me route about a token
 * and maps the answer to a TokenCheck. The URL test is a plain table. The check tests run against
 * a local FakeHub that replies as scripted per route and records each request it receives, using
 * an App built inside a sandbox for each test. The cases pin how statuses and bodies map to valid,
 * unauthorized, forbidden, unexpected or unreachable, and what is refused before any request is
 * sent.
 */
#include "hub/token_check.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "hub/http.h"
#include "support/fake_hub.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeHub;
using testing::HubReply;
using testing::kMeRoute;

// ------------------------------------------------------------------ URL

TEST(NormalizeHubUrl, TrimsWhiteSpaceThenTrailingSlashes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  https://hub.lab//  ", "https://hub.lab"},
      {"https://hub.lab", "https://hub.lab"},
      {"///", ""},
      {" \t\r\n\v\f", ""},
      {"", ""},
      {"https://hub.lab/  ", "https://hub.lab"},
      {"https://hub.lab/ /", "https://hub.lab/ "},  // blank before the last slash stays
      {"https://hub.lab/a//b/", "https://hub.lab/a//b"},
      {"\thttps://hub.lab\t", "https://hub.lab"},
      {"https://hub.lab\\", "https://hub.lab\\"},
      {"HTTPS://Hub.Lab/", "HTTPS://Hub.Lab"},
      // Unicode white space: no-break space, ideographic space, line
      // separator, next line, ogham space mark, narrow no-break space.
      {"\xC2\xA0https://hub.lab/\xC2\xA0", "https://hub.lab"},
      {"\xE3\x80\x80https://hub.lab/\xE3\x80\x80", "https://hub.lab"},
      {"\xE2\x80\xA8\xC2\x85https://hub.lab\xE1\x9A\x80\xE2\x80\xAF", "https://hub.lab"},
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x81\x9F", "x"},
      // not White_Space: zero-width space, byte order mark
      {"\xE2\x80\x8Bhttps://hub.lab\xE2\x80\x8B", "\xE2\x80\x8Bhttps://hub.lab\xE2\x80\x8B"},
      {"\xEF\xBB\xBFhttps://hub.lab/", "\xEF\xBB\xBFhttps://hub.lab"},
      // broken UTF-8 is never taken for white space
      {"https://hub.lab/\xC2", "https://hub.lab/\xC2"},
      {"\xC0\xA0https://hub.lab\xC0\xA0", "\xC0\xA0https://hub.lab\xC0\xA0"},
      {"\xA0https://hub.lab", "\xA0https://hub.lab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_hub_url(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

// ------------------------------------------------------------------ check

class TokenCheckTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    app_ = std::make_unique<App>(app_paths(), sink_, PlatformServices{});
  }

  // app_ reports through sink_. Being declared later, app_ is destroyed first, so the sink
  // outlives it.
  testing::RecordingSink sink_;
  std::unique_ptr<App> app_;
};

TEST_F(TokenCheckTest, MapsTheHubsAnswers) {
  struct Case {
    const char* name;
    HubReply reply;
    TokenCheck expected;
  };
  // Only a 200 whose access is exactly "ro" or "rw" is valid. Any other 200, such as "RW" or a
  // body with trailing text, is unexpected, as is any other status except 401 and 403. Those two
  // are decided by status alone, whatever the body.
  const Case cases[] = {
      {"200 ro", HubReply::json(200, R"({"access":"ro"})"), TokenCheck::valid("ro")},
      {"200 rw", HubReply::json(200, R"({"access":"rw"})"), TokenCheck::valid("rw")},
      {"200 rw with unknown keys", HubReply::json(200, R"({"user":"x","access":"rw"})"),
       TokenCheck::valid("rw")},
      {"200 RW", HubReply::json(200, R"({"access":"RW"})"), TokenCheck::unexpected()},
      {"200 other word", HubReply::json(200, R"({"access":"admin"})"), TokenCheck::unexpected()},
      {"200 empty access", HubReply::json(200, R"({"access":""})"), TokenCheck::unexpected()},
      {"200 no access key", HubReply::json(200, "{}"), TokenCheck::unexpected()},
      {"200 not JSON", HubReply::json(200, "<html>ok</html>"), TokenCheck::unexpected()},
      {"200 empty body", HubReply::status_only(200), TokenCheck::unexpected()},
      {"200 trailing text", HubReply::json(200, R"({"access":"rw"} x)"), TokenCheck::unexpected()},
      {"204", HubReply::status_only(204), TokenCheck::unexpected()},
      {"404", HubReply::json(404, R"({"access":"rw"})"), TokenCheck::unexpected()},
      {"500", HubReply::json(500, R"({"access":"rw"})"), TokenCheck::unexpected()},
      {"401 whatever the body", HubReply::json(401, R"({"access":"rw"})"),
       TokenCheck::unauthorized()},
      {"403 whatever the body", HubReply::json(403, R"({"access":"rw"})"),
       TokenCheck::forbidden()},
  };
  FakeHub hub;
  for (const auto& c : cases) {
    hub.script(kMeRoute, {c.reply});
    EXPECT_EQ(check_token(*app_, hub.url(), "tok"), c.expected) << c.name;
  }
  // One request per case in total shows that no case was retried.
  EXPECT_EQ(hub.count(kMeRoute), std::size(cases));
}

TEST_F(TokenCheckTest, SendsOneGetWithTheBearerTokenOnly) {
  FakeHub hub;
  hub.add_token("good-token", "rw");
  // An unknown token gets 401 and a token added without access gets 403, as the expectations below
  // show.
  hub.add_token("no-access", std::nullopt);

  EXPECT_EQ(check_token(*app_, hub.url(), "good-token"), TokenCheck::valid("rw"));
  EXPECT_EQ(check_token(*app_, hub.url(), "wrong"), TokenCheck::unauthorized());
  EXPECT_EQ(check_token(*app_, hub.url(), "no-access"), TokenCheck::forbidden());

  auto requests = hub.requests(kMeRoute);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/me");
  // Exactly one Authorization header carries the token, and the GET has an empty body.
  EXPECT_EQ(requests[0].header_count("Authorization"), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer good-token");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(TokenCheckTest, HubPathIsKeptBeforeMe) {
  FakeHub hub;
  hub.add_token("t", "ro");
  // The hub URL may carry a path prefix; only the fake hub's unknown route
  // sees it, which answers 404.
  EXPECT_EQ(check_token(*app_, hub.url() + "/api", "t"), TokenCheck::unexpected());
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].path, "/api/me");
}

TEST_F(TokenCheckTest, NoStatusBeforeTheTimeoutIsUnreachable) {
  FakeHub hub;
  hub.script(kMeRoute, {HubReply::stalled()});
  auto check = check_token(*app_, hub.url(), "t", TokenCheckTiming{300ms});
  // With a 300 ms limit and no status ever sent, the check is Unreachable and carries the client's
  // timeout text.
  EXPECT_EQ(check.kind, TokenCheck::Kind::Unreachable);
  EXPECT_THAT(check.message, HasSubstr("timed out"));
}

TEST_F(TokenCheckTest, StatusThenStalledBodyIsUnexpected) {
  FakeHub hub;
  HubReply reply = HubReply::json(200, R"({"access":"rw"})");
  reply.stall_body = true;
  hub.script(kMeRoute, {reply});
  // Once a status has arrived the hub was reached, so a body that stalls past the limit counts as
  // unexpected rather than unreachable.
  EXPECT_EQ(check_token(*app_, hub.url(), "t", TokenCheckTiming{300ms}), TokenCheck::unexpected());
}

// A 200 whose body passes the cap on hub replies, or never ends, is a reply
// that cannot be read. No time limit is in reach: the body must be cut off
// by its size.
TEST_F(TokenCheckTest, A200BodyPastTheCapIsUnexpected) {
  const std::string members = R"("access":"rw")";
  const struct {
    const char* name;
    HubReply reply;
    TokenCheck expected;
  } cases[] = {
      {"exactly the cap", HubReply::json(200, testing::json_object_of_size(members, kMaxReplyBody)),
       TokenCheck::valid("rw")},
      {"one byte more",
       HubReply::json(200, testing::json_object_of_size(members, kMaxReplyBody + 1)),
       TokenCheck::unexpected()},
      {"without end",
       HubReply::endless(200, testing::json_object_without_end(members), std::string(65536, 'a')),
       TokenCheck::unexpected()},
      {"401 without end", HubReply::endless(401, "", std::string(65536, 'a')),
       TokenCheck::unauthorized()},
  };
  FakeHub hub;
  for (const auto& c : cases) {
    hub.script(kMeRoute, {c.reply});
    // The one-hour limit is out of reach, so only the size cap can end the endless bodies. A 401
    // is still unauthorized by its status alone.
    EXPECT_EQ(check_token(*app_, hub.url(), "tok", TokenCheckTiming{std::chrono::hours(1)}),
              c.expected)
        << c.name;
  }
}

TEST_F(TokenCheckTest, RefusedBeforeTheNetwork) {
  FakeHub hub;
  hub.add_token("t", "rw");
  const std::string port = std::to_string(hub.port());
  struct Case {
    std::string hub;
    std::string token;
  };
  const Case cases[] = {
      {"hub.local", "t"},                          // bare host name, no scheme
      {"127.0.0.1:" + port, "t"},                  // host and port, no scheme
      {"ftp://127.0.0.1:" + port, "t"},            // a scheme that is not HTTP
      {"file:///etc", "t"},                        //
      {"http://127.0.0.1:" + port + " x", "t"},    // white space inside
      {hub.url(), "line\nbreak"},                  // would split the header
      {hub.url(), "carriage\rreturn"},             //
      {hub.url(), std::string("nul\0byte", 8)},    //
      {hub.url(), "del\x7f"},                      //
  };
  // A hub that is not an absolute HTTP URL, or a token with a byte a header cannot carry, gives
  // Unreachable with a message. The fake hub must record no request at all.
  for (const auto& c : cases) {
    auto check = check_token(*app_, c.hub, c.token);
    EXPECT_EQ(check.kind, TokenCheck::Kind::Unreachable) << c.hub << " / " << c.token;
    EXPECT_FALSE(check.message.empty()) << c.hub;
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(TokenCheckTest, ClosedPortIsUnreachableWithTheClientsText) {
  std::string url;
  {
    FakeHub gone;
    url = gone.url();
  }
  // The fake hub was destroyed with its block, so its port is known but closed. "onnect" matches
  // the client's connect failure text in either case.
  auto check = check_token(*app_, url, "t");
  EXPECT_EQ(check.kind, TokenCheck::Kind::Unreachable);
  EXPECT_THAT(check.message, HasSubstr("onnect"));
}

TEST_F(TokenCheckTest, RedirectKeepsTheTokenOnItsHost) {
  FakeHub hub;
  // Same host: the header follows. Another host name (localhost instead of
  // 127.0.0.1, same server): it is dropped.
  HubReply same_host = HubReply::status_only(302);
  same_host.headers = {{"Location", "/moved"}};
  HubReply other_host = HubReply::status_only(302);
  other_host.headers = {{"Location", "http://localhost:" + std::to_string(hub.port()) + "/moved"}};

  hub.script(kMeRoute, {same_host});
  EXPECT_EQ(check_token(*app_, hub.url(), "secret"), TokenCheck::unexpected());
  hub.script(kMeRoute, {other_host});
  EXPECT_EQ(check_token(*app_, hub.url(), "secret"), TokenCheck::unexpected());

  // Both redirects reach /moved, which answers 404. The same-host hop keeps the bearer header,
  // while the one under another host name arrives without it.
  auto moved = hub.requests("GET /moved");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(moved[1].header("Authorization"), std::nullopt);
}

TEST_F(TokenCheckTest, HttpsTrustsOnlyTheGivenCertificate) {
  FakeHub hub(FakeHub::Options{.https = true, .cert_dir = root()});
  hub.add_token("t", "ro");

  // The hub's certificate is made under the sandbox root and is untrusted until set_test_ca_file
  // points the App at it. After that, the check works under both the IP address and localhost.
  auto untrusted = check_token(*app_, hub.url(), "t");
  EXPECT_EQ(untrusted.kind, TokenCheck::Kind::Unreachable);
  EXPECT_THAT(untrusted.message, HasSubstr("certificate"));

  app_->set_test_ca_file(hub.ca_file());
  EXPECT_EQ(check_token(*app_, hub.url(), "t"), TokenCheck::valid("ro"));
  EXPECT_EQ(check_token(*app_, "https://localhost:" + std::to_string(hub.port()), "t"),
            TokenCheck::valid("ro"));
  // The handshake failed before any request; only the trusted ones arrived.
  EXPECT_EQ(hub.count(kMeRoute), 2u);
}

}  // namespace
}  // namespace nimbrel
