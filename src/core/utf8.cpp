#include "core/utf8.h"

#include <cstdint>

namespace nimbrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The range the second byte of a sequence must lie in, by lead byte; it
// excludes overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  int length;  // 0: not a lead byte
  std::uint8_t second_low;
  std::uint8_t second_high;
};

Lead lead_of(std::uint8_t byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::optional<Utf8Sequence> decode_utf8_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return Utf8Sequence{1, lead};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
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
  return Utf8Sequence{length, cp};
}

bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_utf8_at(text, i);
    if (!decoded) return std::nullopt;
    units += decoded->code_point >= 0x10000 ? 2 : 1;
    i += decoded->length;
  }
  return units;
}

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
  std::string input;
  if (!held_.empty()) {
    input = std::move(held_);
    held_.clear();
    input.append(bytes);
    bytes = input;
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Plain ASCII runs are the common case; copy them in one go.
    std::size_t run = i;
    while (run < n && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const Lead lead = lead_of(static_cast<std::uint8_t>(bytes[i]));
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // How many bytes after the lead continue the sequence correctly.
    int good = 1;
    bool cut_off = false;
    while (good < lead.length) {
      if (i + static_cast<std::size_t>(good) >= n) {
        cut_off = true;
        break;
      }
      const auto byte = static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(good)]);
      const bool fits = good == 1 ? (byte >= lead.second_low && byte <= lead.second_high)
                                  : (byte >= 0x80 && byte <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (cut_off) {
      held_.assign(bytes.substr(i));
      break;
    }
    if (good == lead.length) {
      out.append(bytes.substr(i, static_cast<std::size_t>(good)));
    } else {
      out.append(kReplacement);
    }
    i += static_cast<std::size_t>(good);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  Utf8StreamDecoder decoder;
  std::string text = decoder.decode(bytes);
  // A sequence cut off by the end of the bytes is one ill-formed subpart.
  if (decoder.pending() > 0) text.append(kReplacement);
  return text;
}

}  // namespace nimbrel
