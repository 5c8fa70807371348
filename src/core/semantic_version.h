#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build): the
// program's own version and the versions a release manifest offers. Plain
// values and functions; any thread.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  std::string text() const;
  // Field by field, build included; precedence is compare_precedence's.
  bool operator==(const SemanticVersion&) const = default;
};

// Strict reading: numeric parts without leading zeros, identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence: major, minor and patch as numbers; a pre-release comes before
// its release; pre-release identifiers compare one by one (numbers as
// numbers, below any other identifier; text by ASCII order; a shorter list
// first when all before are equal). Build metadata plays no part, so two
// versions that differ only in it are equivalent.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace nimbrel
