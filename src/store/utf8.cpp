#include "store/utf8.h"

#include <cstdint>

namespace nimbrel {
namespace {

// Length of the sequence starting at text[i] and its code point, or none
// when the bytes there are not a well-formed sequence.
struct Decoded {
  std::size_t length;
  std::uint32_t code_point;
};

std::optional<Decoded> decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return Decoded{1, lead};

  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte or 0xF8..0xFF as lead
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{length, cp};
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_at(text, i);
    if (!decoded) return std::nullopt;
    units += decoded->code_point >= 0x10000 ? 2 : 1;
    i += decoded->length;
  }
  return units;
}

}  // namespace nimbrel
