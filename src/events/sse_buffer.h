#pragma once
// The text side of the hub's server-sent events: the buffer that collects
// decoded text until an event is complete (two line feeds in a row end one),
// and the reading of an event's "data:" lines. Used by the thread that reads
// the stream; the free functions are pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The most text an event may take, its end ("\n\n") included; a hub that
// never ends an event would otherwise grow the buffer without bound.
inline constexpr std::size_t kEventBufferLimit = 1024 * 1024;

class SseBuffer {
 public:
  explicit SseBuffer(std::size_t limit = kEventBufferLimit) : limit_(limit) {}

  // Adds as much of text as the bound leaves room for and returns how many
  // bytes that was: 0 when the buffer already holds `limit` bytes of an
  // event that has not ended. Taking complete events out makes room again.
  std::size_t append(std::string_view text);
  // The text of the next complete event (without the "\n\n" that ended
  // it), removed from the buffer; none when no complete event is left. The
  // view is valid until the next call of any member.
  std::optional<std::string_view> next_event();
  // Bytes held: the partial event waiting for its end, and complete events
  // not taken out yet.
  std::size_t size() const { return text_.size() - consumed_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::string text_;
  std::size_t consumed_ = 0;  // bytes at the front already handed out
  std::size_t searched_ = 0;  // bytes after consumed_ known to hold no "\n\n"
};

// The payload of each "data:" line of one event, in order: the rest of a
// line that begins with exactly "data:" (lower case, at the very start),
// with Unicode white space trimmed at both ends. Other fields (event, id,
// retry) and comment lines are not data and are skipped.
std::vector<std::string_view> sse_data_payloads(std::string_view event_text);

}  // namespace nimbrel
