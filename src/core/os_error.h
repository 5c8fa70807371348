#pragma once
// The texts of operating-system errors. Pure.

#include <string>

namespace nimbrel {

// The system's own message for an errno value ("No space left on device").
std::string system_error_text(int error_number);

// As the commands pass it up: the system's message followed by its code,
// "{} (os error {})".
std::string os_error_text(int error_number);

}  // namespace nimbrel
