/*
 * Unit tests for the helpers behind hub requests: trimming a hub base URL, building the bearer
 * Authorization line, composing transfer error text, escaping one path segment, and vetting a URL
 * before a request. Each test walks a table of inputs and expected outputs. Only the URL-setting
 * test needs a live CurlEasy handle, because set_request_url writes into it.
 */
#include "hub/http.h"

#include <string>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(HubBase, RemovesEveryTrailingSlashAndNothingElse) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"https://hub.lab", "https://hub.lab"},
      {"https://hub.lab/", "https://hub.lab"},
      {"https://hub.lab///", "https://hub.lab"},
      {"https://hub.lab/api/", "https://hub.lab/api"},
      {"///", ""},
      {"", ""},
      {"https://hub.lab/ ", "https://hub.lab/ "},  // no trimming here
      {" https://hub.lab/", " https://hub.lab"},
      {"https://hub.lab\\", "https://hub.lab\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_base(c.input), c.expected) << c.input;
}

TEST(AuthorizationHeader, BuildsBearerLineOrRefusesControlCharacters) {
  EXPECT_EQ(bearer_value("abc"), "Bearer abc");
  EXPECT_EQ(authorization_header("abc"), "Authorization: Bearer abc");
  EXPECT_EQ(authorization_header(""), "Authorization: Bearer ");
  EXPECT_EQ(authorization_header("a\tb"), "Authorization: Bearer a\tb");
  EXPECT_EQ(authorization_header("t\xC3\xA9"), "Authorization: Bearer t\xC3\xA9");
  // Each of these bytes is refused, while a tab and non-ASCII bytes pass unchanged, as the lines
  // above show. The constructors given a length keep the embedded NUL that a plain literal would
  // end at.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                          std::string("a\x01"), std::string("a\x7f")}) {
    auto header = authorization_header(bad);
    ASSERT_FALSE(header) << bad;
    EXPECT_EQ(header.error(), "the token holds a character that an HTTP header cannot carry");
  }
}

TEST(TransferErrorText, AddsTheDetailOnlyWhenItSaysMore) {
  EXPECT_EQ(transfer_error_text(CURLE_OPERATION_TIMEDOUT, ""), "Timeout was reached");
  EXPECT_EQ(transfer_error_text(CURLE_OPERATION_TIMEDOUT,
                                "Operation timed out after 300 milliseconds\n"),
            "Timeout was reached: Operation timed out after 300 milliseconds");
  // The detail follows a colon only when it adds to the code's own text, and its trailing newline
  // is dropped first. When the detail already contains that text, as here, the detail alone is
  // returned.
  EXPECT_EQ(transfer_error_text(CURLE_COULDNT_CONNECT,
                                "Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"),
            "Failed to connect to 127.0.0.1 port 1: Couldn't connect to server");
  EXPECT_EQ(transfer_error_text(CURLE_COULDNT_CONNECT, "Couldn't connect to server"),
            "Couldn't connect to server");
}

TEST(EscapePathSegment, KeepsOneSegment) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Only "." and ".." have their dots escaped. Three dots or dots inside a name pass unchanged,
  // while '/', space, '%' and each non-ASCII byte become percent escapes.
  const Case cases[] = {
      {"job-1", "job-1"},
      {"A.z_0~-", "A.z_0~-"},
      {"a/b", "a%2Fb"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_path_segment(c.input), c.expected) << c.input;
}

TEST(SetRequestUrl, AcceptsAbsoluteHttpUrlsOnly) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/me", true},
      {"https://hub.lab/api/me", true},
      {"HTTPS://Hub.Lab/me", true},
      {"http://[::1]:80/me", true},
      {"hub.local/me", false},
      {"127.0.0.1:8080/me", false},
      {"ftp://hub.lab/me", false},
      {"file:///etc/passwd", false},
      {"http://hub lab/me", false},
      {"http://hub.lab/m e", false},
      {"http://hub.lab/\n", false},
      {std::string("http://hub.lab/\0x", 17), false},
      {"", false},
      {"/me", false},
  };
  // One handle serves every case in turn. A refused case prints its error text beside the URL.
  CurlEasy easy;
  ASSERT_TRUE(easy);
  for (const auto& c : cases) {
    auto set = set_request_url(easy.get(), c.url);
    EXPECT_EQ(set.has_value(), c.accepted) << c.url << (set ? "" : " -> " + set.error());
  }
}

TEST(IsHttpsUrl, OnlyAbsoluteHttpsUrlsThatParse) {
  struct Case {
    std::string url;
    bool https;
  };
  // Scheme and host case do not matter. A URL that fails to parse, such as one with a space in the
  // host or an embedded NUL, counts as not HTTPS.
  const Case cases[] = {
      {"https://updates.lab/latest.json", true},
      {"HTTPS://Updates.Lab/latest.json", true},
      {"https://127.0.0.1:8443/latest.json", true},
      {"http://updates.lab/latest.json", false},
      {"ftp://updates.lab/latest.json", false},
      {"updates.lab/latest.json", false},
      {"https://updates lab/latest.json", false},
      {std::string("https://updates.lab/\0x", 22), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_url(c.url), c.https) << c.url;
}

}  // namespace
}  // namespace nimbrel
