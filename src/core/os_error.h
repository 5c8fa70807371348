#pragma once
// The display text of an operating-system error as the commands pass it up:
// the system's message followed by its code, "{} (os error {})". Pure.

#include <string>

namespace nimbrel {

std::string os_error_text(int error_number);

}  // namespace nimbrel
