/*
 * Decides whether a directory entry name carries a three-letter extension that folds to "gcd",
 * with an ASCII-only case fold and no locale.
 */
#include "scanner/gcd_name.h"

namespace nimbrel {

bool has_gcd_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  // "a.GcD" passes this check, while "a.gcdx" fails it because its extension has four bytes.
  if (extension.size() != 3) return false;
  constexpr std::string_view kWanted = "gcd";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWanted[i]) return false;
  }
  return true;
}

}  // namespace nimbrel
