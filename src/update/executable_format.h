#pragma once
// Whether a downloaded package is a program this machine can run: an ELF
// executable (or position-independent executable) of 64-bit little-endian
// class for this processor. Only the ELF header is looked at: the start of
// the file is enough. Plain function; any thread.

#include <string_view>

namespace nimbrel {

bool is_executable_for_this_machine(std::string_view file);

}  // namespace nimbrel
