#pragma once
// UTF-8 checks shared by the settings file and the token store: both must
// refuse text that is not UTF-8 before it reaches a reader or a store.

#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrel {

// True when text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// The number of UTF-16 code units the text takes (supplementary characters
// count two); none when the text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace nimbrel
