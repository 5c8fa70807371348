#include "events/sse_buffer.h"

#include <algorithm>
#include <cstdint>

namespace nimbrel {
namespace {

constexpr std::string_view kEventEnd = "\n\n";
constexpr std::string_view kDataField = "data:";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (char32_t{byte(1)} & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
             (char32_t{byte(2)} & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (char32_t{byte(3)} & 0x3F);
  }
}

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

void SseBuffer::append(std::string_view text) {
  // Drop what was handed out before growing, so the buffer holds only the
  // partial event.
  if (consumed_ > 0) {
    text_.erase(0, consumed_);
    consumed_ = 0;
  }
  text_.append(text);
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
      payloads.push_back(trim_unicode_space(line.substr(kDataField.size())));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return payloads;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length =
        std::min(sequence_length(static_cast<std::uint8_t>(text.front())), text.size());
    if (!is_unicode_space(decode_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t at = text.size() - 1;
    while (at > 0 && text.size() - at < 4 && is_continuation(text[at])) --at;
    if (!is_unicode_space(decode_at(text, at, text.size() - at))) break;
    text.remove_suffix(text.size() - at);
  }
  return text;
}

}  // namespace nimbrel
