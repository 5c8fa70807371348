/*
 * Tests the JSON text helpers around nlohmann::json. These cover CountingIterator, which counts
 * the bytes the parser has taken, and json_parser_message, which cuts the library tag and position
 * from an error. They also cover with_line_column, which turns a byte offset into a line and
 * column, append_json_string, which writes an escaped JSON string, and numbers_beyond_double,
 * which finds number literals too large for a double. OffsetRecorder ties a SAX parse to the
 * counter passed to both iterators, so each callback can see how far the parse has gone.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {
namespace {

using json = nlohmann::json;

// Notes how many bytes the parser had taken at each string and at the fault.
struct OffsetRecorder : json::json_sax_t {
  // Holds a reference to the counter that the iterators advance. It is read at each callback,
  // never copied.
  explicit OffsetRecorder(const std::size_t& consumed) : consumed_(consumed) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override {
    at_strings.push_back(consumed_);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Records the position and the stripped message of the first fault. Returning false stops the
  // parse there.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    at_error = consumed_;
    message = json_parser_message(ex.what());
    return false;
  }

  const std::size_t& consumed_;
  std::vector<std::size_t> at_strings;
  std::size_t at_error = 0;
  std::string message;
};

void parse_counting(std::string_view text, OffsetRecorder& recorder, std::size_t& consumed) {
  // Both iterators share the one counter, so it reflects whichever end the parser reads through.
  json::sax_parse(CountingIterator(text.data(), &consumed),
                  CountingIterator(text.data() + text.size(), &consumed), &recorder);
}

TEST(CountingIterator, CallbacksSeeHowFarTheParserHasRead) {
  std::size_t consumed = 0;
  OffsetRecorder recorder(consumed);
  const std::string_view text = "[\"ab\",\n \"c\"]";
  parse_counting(text, recorder, consumed);
  // Each string is reported once its closing quote was read.
  EXPECT_EQ(recorder.at_strings, (std::vector<std::size_t>{5, 11}));
  EXPECT_EQ(consumed, text.size());
  EXPECT_TRUE(recorder.message.empty()) << recorder.message;
}

TEST(CountingIterator, AFaultIsPlacedWhereTheParserStopped) {
  std::size_t consumed = 0;
  OffsetRecorder recorder(consumed);
  const std::string_view text = "{\n  \"a\": tru }";
  parse_counting(text, recorder, consumed);
  EXPECT_EQ(with_line_column(recorder.message, text, recorder.at_error),
            "syntax error while parsing value - invalid literal; last read: '\"a\": tru ' at line 2 "
            "column 11");
}

TEST(JsonParserMessage, DropsTheLibraryTagAndItsPosition) {
  const struct {
    std::string_view what;
    std::string_view message;
  } cases[] = {
      {"[json.exception.parse_error.101] parse error at line 3, column 7: syntax error while "
       "parsing value - unexpected ':'; expected '[', '{', or a literal",
       "syntax error while parsing value - unexpected ':'; expected '[', '{', or a literal"},
      // Only the tag goes where no position follows "parse error".
      {"[json.exception.out_of_range.406] number overflow parsing '1e999'",
       "number overflow parsing '1e999'"},
      {"[json.exception.parse_error.110] parse error at byte 4: unexpected end",
       "parse error at byte 4: unexpected end"},
      {"no tag: left as it is", "no tag: left as it is"},
      {"[json.exception.broken tag", "[json.exception.broken tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_parser_message(c.what), c.message) << c.what;
}

TEST(JsonParserMessage, StripsWhatTheParserItselfThrows) {
  try {
    // The missing colon makes json::parse throw, and the thrown text is stripped like the table's
    // cases.
    const json parsed = json::parse("{\"a\" 1}");
    FAIL() << "parsed " << parsed.dump();
  } catch (const json::parse_error& e) {
    EXPECT_EQ(json_parser_message(e.what()),
              "syntax error while parsing object separator - unexpected number literal; expected "
              "':'");
  }
}

TEST(WithLineColumn, CountsLinesFromOneAndBytesOnTheLine) {
  // Offsets trace as follows: 3 is just after "\n", "\r" is a counted byte, and 9 lies after the
  // two bytes of é, so the column is 2.
  const std::string_view text = "ab\ncd\r\n\xC3\xA9x";
  const struct {
    std::size_t offset;
    std::string_view expected;
  } cases[] = {
      {0, "m at line 1 column 0"},
      {2, "m at line 1 column 2"},
      {3, "m at line 2 column 0"},  // just after the line break
      {6, "m at line 2 column 3"},  // "\r" is a byte of the line
      {9, "m at line 3 column 2"},  // columns count bytes, not characters
      {10, "m at line 3 column 3"},
      {99, "m at line 3 column 3"},  // past the end: placed at the end
  };
  for (const auto& c : cases) EXPECT_EQ(with_line_column("m", text, c.offset), c.expected) << c.offset;
}

TEST(AppendJsonString, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f \xC3\xA9 \xE2\x80\x94", "\"\x7f \xC3\xA9 \xE2\x80\x94\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "prefix:" + std::string(c.written)) << c.text;
  }
}

TEST(AppendJsonString, EveryAsciiByteReadsBackUnchanged) {
  std::string all;
  // Round-tripping all 128 ASCII bytes through the parser checks every escape at once.
  for (int byte = 0; byte < 0x80; ++byte) all += static_cast<char>(byte);
  std::string out;
  append_json_string(out, all);
  EXPECT_EQ(json::parse(out).get<std::string>(), all);
}

TEST(NumbersBeyondDouble, FindsOnlyWellFormedNumbersOutsideStringsThatOverflow) {
  const std::string digits400 = "1" + std::string(399, '0');
  struct Case {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> found;  // at, length
  };
  // Pairs are the offset and length of each literal that overflows a double. 1e308 fits and 1e-400
  // only underflows, so neither is reported. In "01e400", the grammar ends the number after the
  // leading 0, so 1e400 is found at 8; the x after 1e400 is left to the parser. A minus or e with
  // no digits starts no number.
  const Case cases[] = {
      {R"({"x":1e400})", {{5, 5}}},
      {R"([-1.5E+309,1e308,1e-400,-0.0])", {{1, 9}}},  // underflow and the largest finite pass
      {"[" + digits400 + "," + digits400.substr(0, 308) + "]", {{1, 400}}},
      {R"({"1e400":"1e400 \"1e999\""})", {}},  // inside strings
      {R"({"a":"\\",b:1e400})", {{12, 5}}},      // an escaped backslash ends its string
      {"1e400x 01e400", {{0, 5}, {8, 5}}},      // the grammar's longest number; the rest is the parser's
      {"e400 - -e400", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Only the position and length of each result are compared.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& number : numbers_beyond_double(c.text)) found.emplace_back(number.at, number.length);
    EXPECT_EQ(found, c.found) << c.text;
  }
}

}  // namespace
}  // namespace nimbrel
