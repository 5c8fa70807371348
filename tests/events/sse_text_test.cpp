/*
 * Tests the event-stream text path. Utf8StreamDecoder turns byte chunks into UTF-8 text, holding
 * back an incomplete trailing sequence and replacing invalid bytes. SseBuffer collects text and
 * hands out events ended by two line feeds. sse_data_payloads pulls the trimmed data-line values
 * from one event. EventText takes byte batches, calls back with each SseEvent read from them, and
 * refuses an event that grows past its byte bound. The EventText cases feed each stream both whole
 * and one byte at a time, and expect the same outcome both ways.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "events/event_text.h"
#include "events/sse_buffer.h"

namespace nimbrel {
namespace {

// The three-byte UTF-8 form of U+FFFD, which the decoder puts in place of ill-formed bytes.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Every way of cutting the input into two chunks must give the same text as
// decoding it whole, and invalid bytes become U+FFFD (one per maximal
// ill-formed subsequence).
TEST(Utf8StreamDecoder, AnySplitGivesTheWholeText) {
  // The expected replacement counts follow the cases. The overlong, surrogate and above-U+10FFFF
  // forms give one U+FFFD per byte. A truncated but valid prefix followed by ASCII gives a single
  // U+FFFD for the whole prefix.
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
    // cut runs from 0 to size inclusive, so an empty first or second chunk is tried too. pending()
    // must reach 0 because every input ends complete or already replaced.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      Utf8StreamDecoder decoder;
      std::string text = decoder.decode(std::string_view(c.bytes).substr(0, cut));
      text += decoder.decode(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(text, c.text) << "cut at " << cut;
      EXPECT_EQ(decoder.pending(), 0u) << "cut at " << cut;
    }
  }
}

// The first chunk leaves two bytes of a four-byte sequence held, so pending is 2. The third byte
// is also held and nothing is emitted. The fourth completes the sequence and releases all four
// bytes together.
TEST(Utf8StreamDecoder, HoldsBackOnlyAnIncompleteSequenceAtTheEnd) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.decode("ab\xF0\x9F"), "ab");
  EXPECT_EQ(decoder.pending(), 2u);
  EXPECT_EQ(decoder.decode("\xA7"), "");
  EXPECT_EQ(decoder.decode("\xAA"), "\xF0\x9F\xA7\xAA");
  EXPECT_EQ(decoder.pending(), 0u);
}

// Drains every complete event buffered now; the loop stops as soon as next_event finds no end.
std::vector<std::string> events_of(SseBuffer& buffer) {
  std::vector<std::string> events;
  while (auto event = buffer.next_event()) events.emplace_back(*event);
  return events;
}

// Only "\n\n" ends an event, even when it is split across appends. "\r\n\r\n" stays inside the
// "data: 3" event, and "\n\n\n\n" yields the event plus one empty event.
TEST(SseBuffer, OnlyTwoLineFeedsInARowEndAnEvent) {
  SseBuffer buffer;
  buffer.append("data: 1\n\ndata: 2\n");
  EXPECT_EQ(events_of(buffer), std::vector<std::string>{"data: 1"});
  // The unfinished tail stays buffered, its single line feed included.
  EXPECT_EQ(buffer.size(), std::string_view("data: 2\n").size());
  // The end may arrive split over two appends.
  buffer.append("\ndata: 3\r\n\r\n");
  EXPECT_EQ(events_of(buffer), std::vector<std::string>{"data: 2"});
  buffer.append("data: 4\n\n\n\n");
  EXPECT_EQ(events_of(buffer),
            (std::vector<std::string>{"data: 3\r\n\r\ndata: 4", ""}));
  EXPECT_EQ(buffer.size(), 0u);
}

// The field must be lowercase "data" at the start of a line, followed by a colon. The value is
// trimmed of ASCII and Unicode white space at both ends, and inner spaces are kept. Lines without
// the field give no payload.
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

// An event of exactly `size` bytes, its "\n\n" end included, whose data
// line is the SseEvent of job `id`; a comment line pads it out.
std::string sized_event(std::string_view id, std::size_t size) {
  std::string text = std::string(R"(data: {"jobId":")") + std::string(id) + R"(","status":"s"})";
  text += "\n:";
  // Records a failure when size cannot hold the data line, the ":" and the two-byte end.
  EXPECT_LE(text.size() + 2, size);
  // Pads with 'p' so that the result is exactly size bytes. For id "a" the text is 34 bytes, so
  // size 64 adds 28 'p' and then "\n\n", giving 64.
  text.append(size - 2 - text.size(), 'p');
  return text + "\n\n";
}

// The outcome of feeding every batch of one cutting.
struct Fed {
  std::vector<std::string> job_ids;
  std::string failure;  // empty when every batch was taken
  // The largest buffered() seen after any batch, which the tests compare against the bound.
  std::size_t most_buffered = 0;
};

// Feeds the batches in order, as the stream worker does, and stops at the
// first failure.
Fed feed_all(EventText& text, const std::vector<std::string>& batches) {
  Fed fed;
  for (const auto& batch : batches) {
    // Ids dispatched before a failure are kept, even when they came in the failing batch.
    auto result = text.feed(batch, [&](const SseEvent& e) { fed.job_ids.push_back(e.job_id); });
    // Measured after every batch, including the failing one, before the loop stops.
    fed.most_buffered = std::max(fed.most_buffered, text.buffered());
    if (!result) {
      fed.failure = result.error();
      break;
    }
  }
  return fed;
}

// The bound is checked as text is added: an event longer than the bound is
// refused even when its end arrives in the same batch, whatever the cutting
// of the stream, and the buffer never holds more than the bound.
TEST(EventText, AnEventLongerThanTheBoundIsNeverDispatched) {
  // A small bound so the sized events fall on both sides of it: 64 bytes fits and 65 is refused.
  constexpr std::size_t kLimit = 64;
  const std::string refused = "event buffer exceeded 64 bytes without an event end";
  const struct {
    std::string_view name;
    std::string stream;
    std::vector<std::string> job_ids;
    bool fails;
  } cases[] = {
      {"an event that fills the bound exactly", sized_event("a", kLimit), {"a"}, false},
      {"one byte more", sized_event("a", kLimit + 1), {}, true},
      {"events before the long one are dispatched, none after it",
       sized_event("a", 40) + sized_event("b", 200) + sized_event("c", 40), {"a"}, true},
      {"many small events in one batch", sized_event("a", 40) + sized_event("b", 40) +
                                             sized_event("c", 40), {"a", "b", "c"}, false},
      {"a partial event that fills the bound waits", sized_event("a", 40) + std::string(kLimit, 'x'),
       {"a"}, false},
      {"a partial event beyond the bound", std::string(kLimit + 1, 'x'), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stream is fed whole in one batch and again one byte per batch. Both cuttings must give
    // the same ids and the same failure, and neither may buffer past the bound.
    std::vector<std::vector<std::string>> cuttings = {{c.stream}};
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    cuttings.push_back(bytes);
    for (const auto& batches : cuttings) {
      EventText text(kLimit);
      const Fed fed = feed_all(text, batches);
      EXPECT_EQ(fed.job_ids, c.job_ids) << batches.size() << " batches";
      EXPECT_EQ(fed.failure, c.fails ? refused : "") << batches.size() << " batches";
      EXPECT_LE(fed.most_buffered, kLimit) << batches.size() << " batches";
    }
  }
}

// A default EventText uses kEventBufferLimit, whose failure message names 1048576 bytes. The large
// event is refused before the small one after it, so no id is dispatched even though all the text
// came in one batch.
TEST(EventText, TheRealBoundHoldsForALargeEventInOneBatch) {
  EventText text;
  const Fed fed = feed_all(text, {sized_event("big", 1'500'000) + sized_event("after", 100)});
  EXPECT_EQ(fed.job_ids, std::vector<std::string>{});
  EXPECT_EQ(fed.failure, "event buffer exceeded 1048576 bytes without an event end");
  EXPECT_LE(fed.most_buffered, kEventBufferLimit);
}

TEST(EventText, DropsUnreadableLinesAndDecodesCharactersCutBetweenBatches) {
  EventText text;
  std::vector<SseEvent> events;
  const auto on_event = [&](const SseEvent& e) { events.push_back(e); };
  // This batch ends after the first byte of a two-byte character. The decoder holds that byte, so
  // the id arrives whole once the next batch completes it.
  ASSERT_TRUE(text.feed("data: {\"jobId\":\"j\xC3", on_event));
  // Three data lines: the object gives one event, "not json" is dropped, and the array gives an
  // event whose job id is its first element.
  ASSERT_TRUE(text.feed("\xBC\",\"status\":\"done\"}\ndata: not json\ndata: [\"k\",\"x\",null]\n\n",
                        on_event));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].job_id, "j\xC3\xBC");
  EXPECT_EQ(events[0].status, "done");
  EXPECT_EQ(events[1].job_id, "k");
  // The blank line consumed everything, so nothing stays buffered.
  EXPECT_EQ(text.buffered(), 0u);
}

}  // namespace
}  // namespace nimbrel
