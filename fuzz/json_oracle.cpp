/*
 * Builds the reference reading for the fuzz targets. Grammar first checks RFC 8259 well-formedness
 * on its own. read_dom then swaps each number too large for a double for a placeholder array
 * holding a marker string, and hands the patched text to nlohmann twice. The SAX pass through
 * DuplicateKeys records repeated keys in objects at the first two levels and counts marker
 * strings; a count above the number of placeholders sends the loop to another marker. The second
 * pass builds the DOM, which DomReading's helpers walk with placeholders as leaves.
 */
#include "json_oracle.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace nimbrel::fuzz {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 8259's grammar, written apart from nlohmann so that a quirk of the
// library that the readers share (it takes a NUL byte for the end of the
// input, say) cannot hide in the reference too. Strings must be well-formed
// UTF-8 and their \u escapes must pair surrogates, since a lone one names
// no character.
class Grammar {
 public:
  // Recursive descent over text_, with at_ the next unread byte. A false result from any rule ends
  // the whole reading, so no rule puts at_ back.
  explicit Grammar(std::string_view text) : text_(text) {}

  bool document() {
    space();
    if (!value()) return false;
    space();
    // Trailing bytes refuse the document: in "1 2" the value ends at offset 1 and space() stops at
    // 2, short of the size 3.
    return at_ == text_.size();
  }
  // "01" stops after its leading 0 with at_ at 1 of 2, so it is refused.
  bool number_token() { return number() && at_ == text_.size(); }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }
  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool digits() {
    const std::size_t from = at_;
    while (more() && is_digit(peek())) ++at_;
    return at_ > from;
  }

  bool value() {
    if (!more()) return false;
    switch (peek()) {
      case '{': return object();
      case '[': return array();
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool object() {
    ++at_;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      // Keys must be strings; more() comes first because peek() has no bound check.
      if (!more() || peek() != '"' || !string()) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!value()) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  bool array() {
    ++at_;
    space();
    if (take(']')) return true;
    for (;;) {
      space();
      if (!value()) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }
  bool number() {
    take('-');
    // A leading 0 takes no more digits, so in "[012]" the number ends after the 0 and the array
    // refuses the "1" it meets next.
    if (!take('0') && !digits()) return false;
    // A fraction or exponent needs a digit: "1." and "1e+" fail.
    if (take('.') && !digits()) return false;
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  std::optional<unsigned> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      v <<= 4;
      if (is_digit(c)) {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }
  bool string() {
    ++at_;
    for (;;) {
      if (!more()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw bytes below 0x20 must be escaped inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!more()) return false;
        const char e = text_[at_++];
        if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
        if (e != 'u') return false;
        const auto unit = hex4();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (!word("\\u")) return false;
          const auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        }
        continue;
      }
      // Any other byte must start a well-formed UTF-8 sequence, whose length moves at_ on.
      const auto sequence = decode_utf8_at(text_, at_);
      if (!sequence) return false;
      at_ += sequence->length;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_json_number(std::string_view token) { return Grammar(token).number_token(); }

struct Span {
  std::size_t at;
  std::size_t length;
};

// Number tokens outside strings whose value a double cannot hold. The scan
// follows strings and their escapes only; anything else that is not
// well-formed fails the parse later anyway.
std::vector<Span> overflowing_numbers(std::string_view text) {
  std::vector<Span> found;
  for_each_outside_strings(text, [&](std::size_t i) -> std::size_t {
    // Only '-' or a digit can start a number; any other byte is passed one at a time.
    if (text[i] != '-' && !is_digit(text[i])) return 1;
    std::size_t end = i;
    // The run takes every digit and every "+-.eE" byte, so it may be no number at all, as in
    // "1-2". Returning its whole length keeps the scan from restarting inside it, at the "400" of
    // "1e400".
    while (end < text.size() &&
           (is_digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos)) {
      ++end;
    }
    const std::string token(text.substr(i, end - i));
    // The copy gives strtod a terminated string. strtod yields an infinity when the value
    // overflows, as for "1e400" or "-1e400", while "1e-400" underflows to a finite value and is
    // left alone.
    if (is_json_number(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      found.push_back({i, token.size()});
    }
    return end - i;
  });
  return found;
}

// Notes the keys that objects of the first two levels hold twice.
// Also counts the strings, keys included, that equal the placeholder's
// marker: every one, even where a DOM would keep only the last of two equal
// keys.
class DuplicateKeys : public nlohmann::json_sax<json> {
 public:
  // Holds references to out and marker, which must outlive it; read_dom passes members of its own
  // reading.
  DuplicateKeys(std::set<std::pair<std::string, std::string>>& out, const std::string& marker)
      : out_(out), marker_(marker) {}

  std::size_t markers() const { return markers_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (text == marker_) ++markers_;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (key == marker_) ++markers_;
    Frame& frame = frames_.back();
    frame.key = key;
    // Two frames are the outermost value and those directly in it. A failed insert means a repeat,
    // so {"a":1,"a":2} notes ("", "a") and {"job":{"x":1,"x":2}} notes ("/job", "x").
    if (frames_.size() <= 2 && !frame.keys.insert(key).second) out_.insert({frame.path, key});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One per open container: its path, the key last met if an object, the next index if an array,
  // and the keys met so far.
  struct Frame {
    bool object;
    std::string path;
    std::string key;
    std::size_t index = 0;
    std::set<std::string> keys;
  };

  // The path of the value now starting; moves an array on to its next index.
  std::string next_path() {
    if (frames_.empty()) return "";
    Frame& parent = frames_.back();
    if (parent.object) return member_path(parent.path, parent.key);
    return element_path(parent.path, parent.index++);
  }
  bool value() {
    // Scalars advance an array's index here and containers advance it through next_path(); inside
    // an object, key() sets what comes next.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool open(bool object) {
    std::string path = next_path();
    frames_.push_back({object, std::move(path), {}, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::set<std::pair<std::string, std::string>>& out_;
  const std::string& marker_;
  std::size_t markers_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace

std::string member_path(const std::string& parent, std::string_view key) {
  return fmt::format("{}/{}", parent, key);
}

std::string element_path(const std::string& parent, std::size_t index) {
  return fmt::format("{}/#{}", parent, index);
}

bool placed_error(std::string_view error) {
  const auto at = error.rfind(" at line ");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = error.substr(at + std::string_view(" at line ").size());
  const auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !rest.starts_with(" column ")) return false;
  rest.remove_prefix(std::string_view(" column ").size());
  return digits() && rest.empty();
}

bool DomReading::is_overflow(const json& v) const {
  // Since read_dom makes sure the input never holds the marker, only a placeholder can match.
  return v.is_array() && v.size() == 1 && v[0].is_string() &&
         v[0].get_ref<const std::string&>() == marker;
}

bool DomReading::holds_overflow(const json& v) const {
  if (is_overflow(v)) return true;
  if (!v.is_structured()) return false;
  for (const auto& child : v) {
    if (holds_overflow(child)) return true;
  }
  return false;
}

std::size_t DomReading::depth(const json& v, std::size_t cap) const {
  if (!v.is_structured() || is_overflow(v)) return 0;
  // At cap 0 a container counts 1 unseen, so the result is at most cap + 1. [[1]] gives 2, and a
  // placeholder gives 0 though it is an array.
  if (cap == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth(child, cap - 1));
  return 1 + deepest;
}

std::optional<DomReading> read_dom(const Findings& findings, std::string_view text) {
  std::string_view body = text;
  // The mark is skipped for the grammar only; nlohmann is given it and skips it itself.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!Grammar(body).document()) return std::nullopt;

  const std::vector<Span> overflows = overflowing_numbers(text);
  // Each overflowing number becomes ["<marker>"]: a value wherever a number
  // is one, and, unlike a string, still no key. A marker the input itself
  // holds would be mistaken for a placeholder, so another is chosen then.
  constexpr unsigned kAttempts = 64;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    DomReading reading;
    // Byte 0x01 can stand in a JSON string only as an escape, which is how the patched text writes
    // it, so the parsed placeholder equals the marker. The attempt number makes each marker new.
    reading.marker = fmt::format("\x01overflow-{}", attempt);
    std::string patched;
    std::size_t from = 0;
    for (const Span& span : overflows) {
      patched.append(text.substr(from, span.at - from));
      patched += fmt::format("[\"\\u0001overflow-{}\"]", attempt);
      from = span.at + span.length;
    }
    patched.append(text.substr(from));

    DuplicateKeys duplicates(reading.duplicates, reading.marker);
    findings.check(json::sax_parse(patched, &duplicates),
                   "nlohmann refuses well-formed JSON (overflowing numbers replaced): {}",
                   escaped(patched));
    if (duplicates.markers() != overflows.size()) continue;
    reading.value = json::parse(patched, nullptr, /*allow_exceptions=*/false);
    findings.check(!reading.value.is_discarded(), "nlohmann's DOM refuses well-formed JSON");
    return reading;
  }
  findings.fail("no placeholder for the overflowing numbers that the input does not hold");
}

}  // namespace nimbrel::fuzz
