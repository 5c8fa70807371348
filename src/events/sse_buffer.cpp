#include "events/sse_buffer.h"

#include <algorithm>

#include "core/white_space.h"

namespace nimbrel {
namespace {

constexpr std::string_view kEventEnd = "\n\n";
constexpr std::string_view kDataField = "data:";

}  // namespace

std::size_t SseBuffer::append(std::string_view text) {
  // Drop what was handed out before growing, so the buffer holds only the
  // partial event.
  if (consumed_ > 0) {
    text_.erase(0, consumed_);
    consumed_ = 0;
  }
  // The bound holds at every byte, not only between appends: a caller that
  // adds a large piece learns how much fitted and takes events out first.
  const std::size_t room = limit_ > text_.size() ? limit_ - text_.size() : 0;
  const std::size_t taken = std::min(room, text.size());
  text_.append(text.substr(0, taken));
  return taken;
}

std::optional<std::string_view> SseBuffer::next_event() {
  const std::string_view rest = std::string_view(text_).substr(consumed_);
  // Resume one byte early: the first "\n" of the end may close the part
  // searched before.
  const std::size_t from = searched_ > 0 ? searched_ - 1 : 0;
  const std::size_t at = rest.find(kEventEnd, from);
  if (at == std::string_view::npos) {
    searched_ = rest.size();
    return std::nullopt;
  }
  consumed_ += at + kEventEnd.size();
  searched_ = 0;
  return rest.substr(0, at);
}

std::vector<std::string_view> sse_data_payloads(std::string_view event_text) {
  std::vector<std::string_view> payloads;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = event_text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      // The last line had no line feed of its own and is taken as it is.
      line = event_text.substr(start);
    } else {
      line = event_text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.size() >= kDataField.size() && line.starts_with(kDataField)) {
      payloads.push_back(trim_white_space(line.substr(kDataField.size())));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return payloads;
}

}  // namespace nimbrel
