#pragma once
// Which directory entries are result files: the name's extension, folded to
// lower case, is "gcd". Pure function, any thread.

#include <string_view>

namespace nimbrel {

// The extension is what follows the last "." of the name; a name without a
// dot has none, and so has a name whose only dot is its first character
// (".gcd" is a hidden file, not an extension). A name matches when that
// extension is exactly three bytes that fold (ASCII letters only) to "gcd".
bool has_gcd_extension(std::string_view name);

}  // namespace nimbrel
