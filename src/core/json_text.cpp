#include "core/json_text.h"

#include <locale.h>  // newlocale; strtod_l comes with stdlib.h
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

namespace nimbrel {

std::string json_parser_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  if (what.starts_with("parse error")) {
    const auto column = what.find("column ");
    const auto colon = column == std::string_view::npos ? column : what.find(": ", column);
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

std::string with_line_column(std::string_view message, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

namespace {

struct LocaleFree {
  void operator()(locale_t locale) const {
    if (locale != locale_t{}) ::freelocale(locale);
  }
};

bool is_digit(std::string_view text, std::size_t i) {
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// End of the JSON number that starts at `at` (a '-' or a digit), by the
// grammar: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?. What the
// grammar does not take is left for the parser to refuse.
std::size_t number_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (text[i] == '-') ++i;
  if (!is_digit(text, i)) return i;
  if (text[i] == '0') {
    ++i;
  } else {
    while (is_digit(text, i)) ++i;
  }
  if (i < text.size() && text[i] == '.' && is_digit(text, i + 1)) {
    ++i;
    while (is_digit(text, i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t exponent = i + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (is_digit(text, exponent)) {
      i = exponent;
      while (is_digit(text, i)) ++i;
    }
  }
  return i;
}

}  // namespace

std::vector<JsonNumberSpan> numbers_beyond_double(std::string_view text) {
  std::vector<JsonNumberSpan> found;
  // Numbers are read in the C locale, as the JSON library reads them.
  std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> c_locale;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(text, i)) {
      ++i;
      continue;
    }
    const std::size_t end = number_end(text, i);
    const std::string token(text.substr(i, end - i));
    // Only an exponent or a long run of digits can leave a double's range.
    if (token.size() > 308 || token.find_first_of("eE") != std::string::npos) {
      if (!c_locale) c_locale.reset(::newlocale(LC_ALL_MASK, "C", locale_t{}));
      if (c_locale && std::isinf(::strtod_l(token.c_str(), nullptr, c_locale.get()))) {
        found.push_back({i, token.size()});
      }
    }
    i = std::max(end, i + 1);
  }
  return found;
}

namespace {

// Bytes that cannot stand in a JSON string as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (std::size_t b = 0; b < 0x20; ++b) table[b] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += fmt::format("\\u{:04x}", byte);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Runs of bytes that need no escape are copied in one go. The window's
  // file list sends every field of up to 200 rows through here, results
  // texts dense with quotes among them.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[byte]) continue;
    out.append(text.data() + run_start, i - run_start);
    append_escape(out, byte);
    run_start = i + 1;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

}  // namespace nimbrel
