#pragma once
// The plain reference reading that the records and settings targets hold the
// project's strict readers against: nlohmann::json::parse into a DOM, plus
// what a DOM forgets and the readers' rules need, namely how deep the input
// nests and which keys an object held twice.
//
// A DOM cannot hold a number too large for a double (1e400): nlohmann refuses
// the whole input, although it is well-formed JSON that a reader skips under
// a key it does not know. Such a number is read here as a placeholder value
// that is_overflow() recognises, so each target decides what it means where
// it stands.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "finding.h"

namespace nimbrel::fuzz {

using json = nlohmann::json;

struct DomReading {
  json value;
  // (path of the object, key) for every key an object held more than once,
  // for the objects of the first two levels (the records nest no deeper).
  std::set<std::pair<std::string, std::string>> duplicates;
  std::string marker;  // the placeholder's text; not in the input

  bool is_overflow(const json& v) const;
  // True when v is or holds an overflowing number anywhere.
  bool holds_overflow(const json& v) const;
  // Deepest nesting of arrays and objects in v, the outermost counting 1 and
  // placeholders nothing; counting stops above `cap`.
  std::size_t depth(const json& v, std::size_t cap) const;
  bool duplicated(const std::string& path, std::string_view key) const {
    return duplicates.contains({path, std::string(key)});
  }
};

// The text as one JSON value with only JSON white space around it (a leading
// UTF-8 byte-order mark skipped, as nlohmann does); none when it is not
// well-formed. Well-formed JSON that nlohmann cannot read is a finding.
std::optional<DomReading> read_dom(const Findings& findings, std::string_view text);

// Calls visit(i) for each byte i of text that stands outside JSON strings
// (their quotes included in the strings); visit returns how many bytes it
// took, at least one. Follows strings and their escapes only, so it serves
// text that is not well-formed too.
template <class Visit>
void for_each_outside_strings(std::string_view text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') in_string = false;
      i += c == '\\' ? 2 : 1;
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else {
      i += visit(i);
    }
  }
}

// True when a reader's error text ends in " at line L column C".
bool placed_error(std::string_view error);

// Paths of objects: "" for the outermost value; a value inside an object adds
// "/" and its key, one inside an array "/#" and its index.
std::string member_path(const std::string& parent, std::string_view key);
std::string element_path(const std::string& parent, std::size_t index);

}  // namespace nimbrel::fuzz
