#pragma once
// File names on Linux are bytes, while rows, log lines and the page carry
// text. This turns a name into text the way the rest of the program expects
// (the check alone is is_valid_utf8 in store/utf8.h). Pure, any thread.

#include <string>
#include <string_view>

namespace nimbrel {

// bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "maximal subpart" practice), so the same name always
// gives the same text.
std::string lossy_utf8(std::string_view bytes);

}  // namespace nimbrel
