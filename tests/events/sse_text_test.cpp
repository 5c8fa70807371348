#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "events/sse_buffer.h"
#include "core/utf8.h"

namespace nimbrel {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Every way of cutting the input into two chunks must give the same text as
// decoding it whole, and invalid bytes become U+FFFD (one per maximal
// ill-formed subsequence).
TEST(Utf8StreamDecoder, AnySplitGivesTheWholeText) {
  const struct {
    std::string_view name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ascii", "data: {}\n\n", "data: {}\n\n"},
      {"two-byte", "Pr\xC3\xBC" "fung", "Pr\xC3\xBC" "fung"},
      {"three-byte", "a\xE2\x80\x94z", "a\xE2\x80\x94z"},
      {"four-byte", "\xF0\x9F\xA7\xAA!", "\xF0\x9F\xA7\xAA!"},
      {"stray continuation", "a\x80z", std::string("a") + std::string(kFffd) + "z"},
      {"invalid lead", "a\xFFz", std::string("a") + std::string(kFffd) + "z"},
      {"overlong", "\xC0\xAF", std::string(kFffd) + std::string(kFffd)},
      {"surrogate", "\xED\xA0\x80", std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},
      {"truncated inside", "\xE2\x80z", std::string(kFffd) + "z"},
      {"truncated four-byte then ascii", "\xF0\x9F\xA7" "a", std::string(kFffd) + "a"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       std::string(kFffd) + std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Utf8StreamDecoder whole;
      EXPECT_EQ(whole.decode(c.bytes), c.text);
    }
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      Utf8StreamDecoder decoder;
      std::string text = decoder.decode(std::string_view(c.bytes).substr(0, cut));
      text += decoder.decode(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(text, c.text) << "cut at " << cut;
      EXPECT_EQ(decoder.pending(), 0u) << "cut at " << cut;
    }
  }
}

TEST(Utf8StreamDecoder, HoldsBackOnlyAnIncompleteSequenceAtTheEnd) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.decode("ab\xF0\x9F"), "ab");
  EXPECT_EQ(decoder.pending(), 2u);
  EXPECT_EQ(decoder.decode("\xA7"), "");
  EXPECT_EQ(decoder.decode("\xAA"), "\xF0\x9F\xA7\xAA");
  EXPECT_EQ(decoder.pending(), 0u);
}

std::vector<std::string> events_of(SseBuffer& buffer) {
  std::vector<std::string> events;
  while (auto event = buffer.next_event()) events.emplace_back(*event);
  return events;
}

TEST(SseBuffer, OnlyTwoLineFeedsInARowEndAnEvent) {
  SseBuffer buffer;
  buffer.append("data: 1\n\ndata: 2\n");
  EXPECT_EQ(events_of(buffer), std::vector<std::string>{"data: 1"});
  EXPECT_EQ(buffer.size(), std::string_view("data: 2\n").size());
  // The end may arrive split over two appends.
  buffer.append("\ndata: 3\r\n\r\n");
  EXPECT_EQ(events_of(buffer), std::vector<std::string>{"data: 2"});
  buffer.append("data: 4\n\n\n\n");
  EXPECT_EQ(events_of(buffer),
            (std::vector<std::string>{"data: 3\r\n\r\ndata: 4", ""}));
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(SseDataPayloads, ReadsDataLinesOnly) {
  const struct {
    std::string_view name;
    std::string_view event;
    std::vector<std::string_view> payloads;
  } cases[] = {
      {"with a space", "data: {\"a\":1}", {"{\"a\":1}"}},
      {"without a space", "data:{\"a\":1}", {"{\"a\":1}"}},
      {"other fields and comments", "event: job\nid: 7\n: keep-alive\nretry: 10\ndata: x",
       {"x"}},
      {"two data lines in order", "data: one\ndata: two", {"one", "two"}},
      {"capitalised field", "Data: x", {}},
      {"indented field", " data: x", {}},
      {"too short", "data", {}},
      {"bare field", "data:", {""}},
      {"white space only", "data: \t \xE3\x80\x80 ", {""}},
      {"carriage returns", "data: a\r\ndata: b\r", {"a", "b"}},
      {"unicode spaces trimmed", "data:\xC2\xA0x y\xE2\x80\xA8", {"x y"}},
      {"inner spaces kept", "data:  {\"s\": \"a b\"}  ", {"{\"s\": \"a b\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse_data_payloads(c.event), c.payloads);
  }
}

}  // namespace
}  // namespace nimbrel
