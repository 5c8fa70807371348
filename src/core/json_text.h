#pragma once
// Pieces shared by the strict JSON readers and writers: an input iterator
// that tells the SAX reader how far the parser has got, the parser's message
// without its own tag and position, the " at line L column C" placing of a
// fault, and JSON string quoting. Plain functions; any thread.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// An input iterator over text that counts, in *consumed, the bytes the
// parser has taken, so that a SAX callback knows where in the input it is.
// Lives on the thread that parses.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* position, std::size_t* consumed)
      : position_(position), consumed_(consumed) {}

  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// nlohmann's message without its "[json.exception.<id>] " tag and, for
// syntax errors, without its "parse error at line L, column C: " prefix: the
// readers place the fault themselves (with_line_column).
std::string json_parser_message(std::string_view what);

// "<message> at line L column C" for a fault at byte offset `offset` of text
// (clamped to its end): L counts from 1, C is the number of bytes before the
// offset on that line.
std::string with_line_column(std::string_view message, std::string_view text, std::size_t offset);

// A number token outside strings, by byte offset and length.
struct JsonNumberSpan {
  std::size_t at;
  std::size_t length;
};

// Every number outside strings that is well-formed by the JSON grammar and
// that a double cannot hold (1e400, or a run of 400 digits). The JSON
// library refuses such a number wherever it stands, yet under a key a record
// does not know any well-formed value is to be skipped: the readers stand
// something in for these and read again. Text that is no number is left for
// the parser to refuse.
std::vector<JsonNumberSpan> numbers_beyond_double(std::string_view text);

// Appends text as a JSON string: in double quotes, with quotes, backslashes
// and control characters escaped, everything else (non-ASCII included) as it
// is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace nimbrel
