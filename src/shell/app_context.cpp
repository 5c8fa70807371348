#include "shell/app_context.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "build_info.h"
#include "core/paths.h"

namespace nimbrel {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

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
    const auto id = list.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return std::unexpected(fmt::format("invalid version \"{}\": empty identifier", whole));
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return std::unexpected(fmt::format("invalid version \"{}\": unexpected character '{}'", whole, c));
      }
    }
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

std::expected<AppContext, std::string> generate_context() {
  AppContext context;
  auto version = parse_semantic_version(kProductVersion);
  if (!version) return std::unexpected(version.error());
  context.version = *version;
  context.identifier = std::string(kAppIdentifier);
  context.main_window = WindowConfig{};
  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  context.updater = {{"updater",
                      {{"endpoints", nlohmann::json::array({build::kUpdateEndpoint})},
                       {"pubkey", build::kUpdatePubkey}}}};
  context.package.version = *version;
  context.permissions = PermissionTable::granted();
  return context;
}

}  // namespace nimbrel
