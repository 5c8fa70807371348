/*
 * Parses semantic version text strictly, prints it back and orders two versions by precedence.
 * Parsing splits from the right: build after the first '+', then pre-release after the first '-'
 * of what remains, then exactly three dot-separated numbers. compare_precedence orders numeric
 * identifiers by length before text, which is numeric order only because parsing rejects leading
 * zeros.
 */
#include "core/semantic_version.h"

#include <charconv>

#include <fmt/format.h>

namespace nimbrel {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects an empty or non-digit part, a leading zero ("07"; a lone "0" passes) and values beyond
// uint64, which from_chars reports as result_out_of_range.
std::expected<std::uint64_t, std::string> numeric_part(std::string_view part, std::string_view whole) {
  if (!all_digits(part)) {
    return std::unexpected(fmt::format("invalid version \"{}\": \"{}\" is not a number", whole, part));
  }
  if (part.size() > 1 && part.front() == '0') {
    return std::unexpected(fmt::format("invalid version \"{}\": leading zero in \"{}\"", whole, part));
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || ptr != part.data() + part.size()) {
    return std::unexpected(fmt::format("invalid version \"{}\": \"{}\" is too large", whole, part));
  }
  return value;
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers
// must not start with zero.
std::expected<void, std::string> check_identifiers(std::string_view list, bool pre_release,
                                                   std::string_view whole) {
  std::size_t start = 0;
  while (true) {
    const auto dot = list.find('.', start);
    // A length of npos takes the rest of the list, so the last identifier needs no special case.
    const auto id = list.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches a leading, trailing or doubled dot ("rc..1") and an empty list left by a trailing
    // '-' or '+'.
    if (id.empty()) return std::unexpected(fmt::format("invalid version \"{}\": empty identifier", whole));
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return std::unexpected(fmt::format("invalid version \"{}\": unexpected character '{}'", whole, c));
      }
    }
    // Build identifiers may keep leading zeros; pre-release ones are checked only when all digits,
    // so "0a" passes.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return std::unexpected(fmt::format("invalid version \"{}\": leading zero in \"{}\"", whole, id));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The build goes first so that a '-' inside it, as in "1.0.0+x-y", is not taken for a
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (auto ok = check_identifiers(version.build, false, text); !ok) return std::unexpected(ok.error());
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (auto ok = check_identifiers(version.pre_release, true, text); !ok) return std::unexpected(ok.error());
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return std::unexpected(fmt::format("invalid version \"{}\": expected major.minor.patch", text));
    }
    auto value = numeric_part(rest.substr(0, dot), text);
    if (!value) return std::unexpected(value.error());
    *parts[i] = *value;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}


namespace {

// One pre-release identifier against another. Both come from a parsed
// version, so an all-digit identifier has no leading zero and the longer of
// two such is the larger number, whatever its size.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Equal lengths compare as text, which matches numeric order: "9" < "10" by length, "12" <
    // "19" by text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Empty means a release: false <=> true is less, so 1.0.0-rc comes before 1.0.0; both empty are
  // equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release outranks every pre-release of the same numbers.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  std::string_view left = a.pre_release;
  std::string_view right = b.pre_release;
  while (true) {
    const auto left_dot = left.find('.');
    const auto right_dot = right.find('.');
    if (auto c = compare_identifier(left.substr(0, left_dot), right.substr(0, right_dot)); c != 0) {
      return c;
    }
    const bool left_more = left_dot != std::string_view::npos;
    const bool right_more = right_dot != std::string_view::npos;
    // When a list ends, the longer one is greater ("alpha" < "alpha.1"); both ending at once gives
    // equal.
    if (!left_more || !right_more) return left_more <=> right_more;
    left.remove_prefix(left_dot + 1);
    right.remove_prefix(right_dot + 1);
  }
}

}  // namespace nimbrel
