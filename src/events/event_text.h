#pragma once
// The text path of the event stream's body: bytes as the transfer delivers
// them, decoded as UTF-8 (a character cut between two batches is decoded
// whole), collected in the bounded event buffer, and every "data:" line of
// each complete event read as an SseEvent. The stream worker feeds it each
// batch of body bytes; the fuzzing target drives the very same path. One per
// connection, on the thread that reads the stream.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "events/sse_buffer.h"
#include "hub/records.h"

namespace nimbrel {

class EventText {
 public:
  using EventHandler = std::function<void(const SseEvent&)>;

  explicit EventText(std::size_t limit = kEventBufferLimit) : buffer_(limit) {}

  // Adds one batch of body bytes and hands every readable event it completes
  // to on_event, in stream order; a "data:" line that is not a readable
  // SseEvent is dropped quietly. Fails with the text for the log when an
  // event would need more than the bound before its end: the events before
  // it have been handed on, that one and everything after it are not, and
  // the connection is to be given up.
  std::expected<void, std::string> feed(std::string_view bytes, const EventHandler& on_event);

  // Decoded text held for an event that has not ended; never above the bound.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  void dispatch(const EventHandler& on_event);

  Utf8StreamDecoder decoder_;
  SseBuffer buffer_;
};

}  // namespace nimbrel
