/*
 * Turns a failed check into a report on standard error (the target's name, the fault, and the
 * input escaped as printable text) and then ends the process with abort().
 */
#include "finding.h"

#include <cstdio>
#include <cstdlib>

namespace nimbrel::fuzz {

std::string escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Doubling the backslash keeps the four input bytes \x0a apart from the escape of one newline
    // byte.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

void Findings::fail(std::string_view what) const {
  // Long inputs are shown in part; the whole input is in the crash file.
  constexpr std::size_t kShown = 2000;
  const std::string_view shown = input_.substr(0, kShown);
  std::fprintf(stderr, "\n=== fuzz target %.*s: %.*s\n=== input (%zu bytes%s): %s\n",
               static_cast<int>(target_.size()), target_.data(), static_cast<int>(what.size()),
               what.data(), input_.size(), input_.size() > kShown ? ", start shown" : "",
               escape(shown).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace nimbrel::fuzz
