#pragma once
// File names on Linux are bytes, while rows, log lines and the page carry
// text. These turn names into text the way the rest of the program expects.
// Pure functions, any thread.

#include <string>
#include <string_view>

namespace nimbrel {

// True when bytes is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "maximal subpart" practice), so the same name always
// gives the same text.
std::string lossy_utf8(std::string_view bytes);

}  // namespace nimbrel
