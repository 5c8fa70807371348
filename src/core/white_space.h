#pragma once
// Trimming Unicode white space (every character with the White_Space
// property) from both ends of UTF-8 text. Used for hub URLs typed by the
// user and for the data lines of the hub's event stream. Pure, any thread.

#include <string_view>

namespace nimbrel {

// text without White_Space characters at either end. Bytes that do not form
// a well-formed sequence are never taken for white space, so broken input
// stays as it is.
std::string_view trim_white_space(std::string_view text);

}  // namespace nimbrel
