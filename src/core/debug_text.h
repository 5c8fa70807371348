#pragma once
// Texts as the log lines and the reader's messages quote them: in double
// quotes, with quotes, backslashes and control characters escaped (\n, \r,
// \t, \0, \u{1b}), everything else as it is, so that a quoted text can
// never break the line it stands in. Pure.

#include <string>
#include <string_view>

namespace nimbrel {

std::string debug_quoted(std::string_view text);

}  // namespace nimbrel
