#pragma once
// The product's identity as the user and the release manifest see it.

#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kProductName = "Nimbrel";
// A semantic version: the updater compares the release manifest's version
// with it.
inline constexpr std::string_view kProductVersion = "1.5.0";

}  // namespace nimbrel
