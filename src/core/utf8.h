#pragma once
// UTF-8 handling in one place: the strict check (settings file, token store,
// database rows), decoding one sequence, and turning bytes into text with
// U+FFFD for each maximal ill-formed subsequence (file names, and the event
// stream's body, which arrives cut anywhere). Pure functions, any thread;
// one Utf8StreamDecoder per stream.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// True when text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// The number of UTF-16 code units the text takes (supplementary characters
// count two); none when the text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// The well-formed sequence starting at text[at]: its length and code point;
// none when the bytes there are not one.
struct Utf8Sequence {
  std::size_t length;
  char32_t code_point;
};
std::optional<Utf8Sequence> decode_utf8_at(std::string_view text, std::size_t at);

// bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "maximal subpart" practice), so the same bytes always
// give the same text.
std::string lossy_utf8(std::string_view bytes);

// The same for bytes that arrive in chunks cut anywhere: a sequence merely
// cut off at the end of a chunk is held back and decoded whole with the next
// chunk, so a character split by the network is not mistaken for a broken
// one.
class Utf8StreamDecoder {
 public:
  // The text of the bytes so far; an incomplete sequence at the end waits
  // for the next call.
  std::string decode(std::string_view bytes);
  // Bytes held back from the last call.
  std::size_t pending() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace nimbrel
