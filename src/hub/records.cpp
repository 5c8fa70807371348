#include "hub/records.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace nimbrel {
namespace {

// Nesting allowed in one input, the record's own object or array included.
constexpr int kMaxDepth = 127;

// ------------------------------------------------------------------ syntax
// The first pass turns the text into a tree that keeps what the record rules
// need and a plain JSON library throws away: every member of an object in
// order, duplicates included, and where each value ended in the input.

struct Node {
  // Unholdable: a well-formed number beyond the range of a double (1e400).
  // It is refused only where a record's key takes it; under a key the
  // record does not know it is skipped like any other value.
  enum class Kind : std::uint8_t {
    Null, Boolean, Integer, Unsigned, Float, Unholdable, String, Array, Object
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;
  std::vector<Node> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
  size_t end = 0;                 // input offset just after the value
};

struct ReadError {
  std::string message;
  size_t offset = 0;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  // `unholdable` lists, in input order, where the numbers beyond a double's
  // range began; the input holds a stand-in float of the same length there.
  TreeBuilder(const size_t& consumed, std::span<const size_t> unholdable)
      : consumed_(consumed), unholdable_(unholdable) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = value;
    return scalar(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = value;
    return scalar(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_integer = value;
    return scalar(std::move(n));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.number = value;
    // The parser has read past the start of this number; one that began
    // before the consumed count and was not reported yet is this one.
    if (next_unholdable_ < unholdable_.size() && unholdable_[next_unholdable_] < consumed_) {
      ++next_unholdable_;
      n.kind = Node::Kind::Unholdable;
    }
    return scalar(std::move(n));
  }
  bool string(json::string_t& value) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(value);
    return scalar(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& value) {
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = ReadError{json_parser_message(ex.what()), position};
    number_overflow_ = ex.id == kNumberOverflow;
    return false;
  }

  const std::optional<ReadError>& error() const { return error_; }
  // The parser stopped at a number beyond a double's range.
  bool number_overflow() const { return number_overflow_; }
  std::optional<Node>& root() { return root_; }

 private:
  bool fail(std::string message) {
    if (!error_) error_ = ReadError{std::move(message), consumed_};
    return false;
  }

  // A value starts: inside an object it takes the key read before it.
  void begin_value() {
    if (!open_.empty() && open_.back().kind == Node::Kind::Object) {
      open_.back().keys.push_back(std::move(pending_key_));
      pending_key_.clear();
    }
  }

  void finish_value(Node n) {
    n.end = consumed_;
    if (open_.empty()) {
      root_ = std::move(n);
    } else {
      open_.back().items.push_back(std::move(n));
    }
  }

  bool scalar(Node n) {
    begin_value();
    finish_value(std::move(n));
    return true;
  }

  bool open(Node::Kind kind) {
    if (static_cast<int>(open_.size()) >= kMaxDepth) return fail("recursion limit exceeded");
    begin_value();
    Node n;
    n.kind = kind;
    open_.push_back(std::move(n));
    return true;
  }

  bool close() {
    Node n = std::move(open_.back());
    open_.pop_back();
    finish_value(std::move(n));
    return true;
  }

  // nlohmann's out_of_range.406, "number overflow parsing".
  static constexpr int kNumberOverflow = 406;

  const size_t& consumed_;
  std::span<const size_t> unholdable_;
  size_t next_unholdable_ = 0;
  bool number_overflow_ = false;
  std::vector<Node> open_;
  std::string pending_key_;
  std::optional<Node> root_;
  std::optional<ReadError> error_;
};

// Replaces every number outside strings that a double cannot hold with a
// float of the same length ("0.0" and spaces), so that offsets, lines and
// columns stay as they were, and returns where each one began.
std::vector<size_t> mask_unholdable_numbers(std::string& text) {
  std::vector<size_t> starts;
  for (const JsonNumberSpan& number : numbers_beyond_double(text)) {
    starts.push_back(number.at);
    text.replace(number.at, number.length, "0.0" + std::string(number.length - 3, ' '));
  }
  return starts;
}

std::expected<Node, ReadError> parse_once(std::string_view input,
                                          std::span<const size_t> unholdable, bool* overflow) {
  size_t consumed = 0;
  TreeBuilder builder(consumed, unholdable);
  CountingIterator first(input.data(), &consumed);
  CountingIterator last(input.data() + input.size(), &consumed);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error() || !builder.root()) {
    *overflow = builder.number_overflow();
    if (builder.error()) return std::unexpected(*builder.error());
    return std::unexpected(ReadError{"invalid JSON", consumed});
  }
  return std::move(*builder.root());
}

std::expected<Node, ReadError> parse_tree(std::string_view input) {
  // The parser would skip a byte-order mark; the input allows only white
  // space around the value.
  if (input.starts_with("\xEF\xBB\xBF")) return std::unexpected(ReadError{"expected value", 1});
  bool overflow = false;
  auto tree = parse_once(input, {}, &overflow);
  if (!tree && overflow) {
    // Rare: read again with the numbers a double cannot hold stood in for,
    // marked in the tree as unholdable.
    std::string masked(input);
    const std::vector<size_t> unholdable = mask_unholdable_numbers(masked);
    tree = parse_once(masked, unholdable, &overflow);
  }
  // The parser takes a NUL byte for the end of the input; it is no white
  // space, and whatever follows it would go unread. (Inside a string the
  // parser refuses it itself, so here it can only follow the value.)
  if (const auto nul = input.find('\0'); tree && nul != std::string_view::npos) {
    return std::unexpected(ReadError{"trailing characters", nul + 1});
  }
  return tree;
}

// ------------------------------------------------------------------ results
// The stored text of a free JSON value: compact, members ordered by key
// (byte order), the last of duplicate members kept, floating-point numbers
// in their shortest form.

// Shortest text that reads back to the same double, laid out as JSON
// writers commonly do: 1.5, 1000.0, 0.001, 1e-7, 1.2345e20.
void write_double(double value, std::string& out) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
  if (text.empty()) {
    out += "0.0";
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // value = digits * 10^k; kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += fmt::format("e{}", kk - 1);
  }
}

// The first number in the value, at any depth and in members a later
// duplicate replaces too, that a double cannot hold; null when none.
const Node* find_unholdable(const Node& node) {
  if (node.kind == Node::Kind::Unholdable) return &node;
  for (const Node& item : node.items) {
    if (const Node* found = find_unholdable(item)) return found;
  }
  return nullptr;
}

// A value holding no unholdable number (find_unholdable).
void write_compact(const Node& node, std::string& out) {
  switch (node.kind) {
    case Node::Kind::Unholdable: break;
    case Node::Kind::Null: out += "null"; break;
    case Node::Kind::Boolean: out += node.boolean ? "true" : "false"; break;
    case Node::Kind::Integer: out += fmt::format("{}", node.integer); break;
    case Node::Kind::Unsigned: out += fmt::format("{}", node.unsigned_integer); break;
    case Node::Kind::Float: write_double(node.number, out); break;
    case Node::Kind::String: append_json_string(out, node.text); break;
    case Node::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        write_compact(node.items[i], out);
      }
      out += ']';
      break;
    }
    case Node::Kind::Object: {
      std::map<std::string_view, const Node*> members;
      for (size_t i = 0; i < node.items.size(); ++i) members[node.keys[i]] = &node.items[i];
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write_compact(*value, out);
      }
      out += '}';
      break;
    }
  }
}

// ------------------------------------------------------------------ records

enum class FieldType { Text, Boolean, Integer, AnyJson, JobRecord };

struct Field {
  std::string_view key;
  FieldType type;
  bool required;
};

constexpr Field kJobFields[] = {
    {"status", FieldType::Text, true},
    {"sampleName", FieldType::Text, false},
    {"type", FieldType::Text, false},
    {"results", FieldType::AnyJson, false},
    {"qcPassed", FieldType::Boolean, false},
    {"limsOrderId", FieldType::Integer, false},
    {"batchName", FieldType::Text, false},
    {"batchRow", FieldType::Integer, false},
    {"vial", FieldType::Text, false},
    {"injectionStartedAt", FieldType::Text, false},
    {"injectionEndedAt", FieldType::Text, false},
    {"error", FieldType::Text, false},
    {"errorCode", FieldType::Text, false},
};
constexpr Field kSseEventFields[] = {
    {"jobId", FieldType::Text, true},
    {"status", FieldType::Text, true},
    {"job", FieldType::JobRecord, false},
};
constexpr Field kUploadResponseFields[] = {{"jobId", FieldType::Text, true}};
constexpr Field kMeResponseFields[] = {{"access", FieldType::Text, true}};

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Integer: return fmt::format("integer `{}`", node.integer);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::Float: {
      std::string text;
      write_double(node.number, text);
      return fmt::format("floating point `{}`", text);
    }
    case Node::Kind::Unholdable: return "number out of range";
    case Node::Kind::String: {
      std::string text;
      append_json_string(text, node.text);
      return fmt::format("string {}", text);
    }
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

template <class T>
using Read = std::expected<T, ReadError>;

ReadError type_error(const Node& node, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.end};
}

// The value node of each field (null pointer when absent), from the object
// or the array form of a record.
Read<std::vector<const Node*>> gather_fields(const Node& node, std::span<const Field> fields,
                                             std::string_view record) {
  std::vector<const Node*> slots(fields.size(), nullptr);
  if (node.kind == Node::Kind::Array) {
    if (node.items.size() != fields.size()) {
      return std::unexpected(ReadError{
          fmt::format("invalid length {}, expected {} with {} elements", node.items.size(), record,
                      fields.size()),
          node.end});
    }
    for (size_t i = 0; i < fields.size(); ++i) slots[i] = &node.items[i];
    return slots;
  }
  if (node.kind != Node::Kind::Object) {
    return std::unexpected(type_error(node, fmt::format("struct {}", record)));
  }
  for (size_t m = 0; m < node.items.size(); ++m) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (node.keys[m] != fields[i].key) continue;
      if (slots[i] != nullptr) {
        return std::unexpected(
            ReadError{fmt::format("duplicate field `{}`", fields[i].key), node.items[m].end});
      }
      slots[i] = &node.items[m];
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && slots[i] == nullptr) {
      return std::unexpected(ReadError{fmt::format("missing field `{}`", fields[i].key), node.end});
    }
  }
  return slots;
}

bool is_none(const Node* node) { return node == nullptr || node->kind == Node::Kind::Null; }

Read<std::optional<std::string>> read_text(const Node* node) {
  if (is_none(node)) return std::nullopt;
  if (node->kind != Node::Kind::String) return std::unexpected(type_error(*node, "a string"));
  return node->text;
}

// A required text: null is not text.
Read<std::string> read_required_text(const Node* node) {
  if (node->kind != Node::Kind::String) return std::unexpected(type_error(*node, "a string"));
  return node->text;
}

Read<std::optional<bool>> read_boolean(const Node* node) {
  if (is_none(node)) return std::nullopt;
  if (node->kind != Node::Kind::Boolean) return std::unexpected(type_error(*node, "a boolean"));
  return node->boolean;
}

Read<std::optional<std::int64_t>> read_integer(const Node* node) {
  if (is_none(node)) return std::nullopt;
  if (node->kind == Node::Kind::Integer) return node->integer;
  if (node->kind == Node::Kind::Unsigned) {
    if (node->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(node->unsigned_integer);
    }
    return std::unexpected(ReadError{
        fmt::format("invalid value: integer `{}`, expected i64", node->unsigned_integer), node->end});
  }
  return std::unexpected(type_error(*node, "i64"));
}

// Results are held as the values they are, so a number a double cannot
// hold refuses the record here as anywhere else under a known key.
Read<std::optional<std::string>> read_results(const Node* node) {
  if (is_none(node)) return std::nullopt;
  if (const Node* bad = find_unholdable(*node)) {
    return std::unexpected(ReadError{"number out of range", bad->end});
  }
  std::string text;
  write_compact(*node, text);
  return text;
}

// Assigns a field or returns its error from the enclosing function.
#define NIMBREL_TAKE(target, expression) \
  do {                                   \
    auto taken_ = (expression);          \
    if (!taken_) return std::unexpected(std::move(taken_.error())); \
    (target) = std::move(*taken_);       \
  } while (false)

Read<Job> job_from(const Node& node) {
  auto slots = gather_fields(node, kJobFields, "Job");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const auto& s = *slots;
  Job job;
  NIMBREL_TAKE(job.status, read_required_text(s[0]));
  NIMBREL_TAKE(job.sample_name, read_text(s[1]));
  NIMBREL_TAKE(job.type, read_text(s[2]));
  NIMBREL_TAKE(job.results, read_results(s[3]));
  NIMBREL_TAKE(job.qc_passed, read_boolean(s[4]));
  NIMBREL_TAKE(job.lims_order_id, read_integer(s[5]));
  NIMBREL_TAKE(job.batch_name, read_text(s[6]));
  NIMBREL_TAKE(job.batch_row, read_integer(s[7]));
  NIMBREL_TAKE(job.vial, read_text(s[8]));
  NIMBREL_TAKE(job.injection_started_at, read_text(s[9]));
  NIMBREL_TAKE(job.injection_ended_at, read_text(s[10]));
  NIMBREL_TAKE(job.error, read_text(s[11]));
  NIMBREL_TAKE(job.error_code, read_text(s[12]));
  return job;
}

Read<SseEvent> sse_event_from(const Node& node) {
  auto slots = gather_fields(node, kSseEventFields, "SseEvent");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const auto& s = *slots;
  SseEvent event;
  NIMBREL_TAKE(event.job_id, read_required_text(s[0]));
  NIMBREL_TAKE(event.status, read_required_text(s[1]));
  if (!is_none(s[2])) NIMBREL_TAKE(event.job, job_from(*s[2]));
  return event;
}

Read<UploadResponse> upload_response_from(const Node& node) {
  auto slots = gather_fields(node, kUploadResponseFields, "UploadResponse");
  if (!slots) return std::unexpected(std::move(slots.error()));
  UploadResponse response;
  NIMBREL_TAKE(response.job_id, read_required_text((*slots)[0]));
  return response;
}

Read<MeResponse> me_response_from(const Node& node) {
  auto slots = gather_fields(node, kMeResponseFields, "MeResponse");
  if (!slots) return std::unexpected(std::move(slots.error()));
  MeResponse response;
  NIMBREL_TAKE(response.access, read_required_text((*slots)[0]));
  return response;
}

#undef NIMBREL_TAKE

std::string with_position(const ReadError& error, std::string_view input) {
  return with_line_column(error.message, input, error.offset);
}

template <class T>
std::expected<T, std::string> read_record(std::string_view input, Read<T> (*from)(const Node&)) {
  try {
    auto tree = parse_tree(input);
    if (!tree) return std::unexpected(with_position(tree.error(), input));
    auto record = from(*tree);
    if (!record) return std::unexpected(with_position(record.error(), input));
    return std::move(*record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while reading JSON"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<Job, std::string> read_job(std::string_view json) {
  return read_record<Job>(json, &job_from);
}

std::expected<SseEvent, std::string> read_sse_event(std::string_view json) {
  return read_record<SseEvent>(json, &sse_event_from);
}

std::expected<UploadResponse, std::string> read_upload_response(std::string_view json) {
  return read_record<UploadResponse>(json, &upload_response_from);
}

std::expected<MeResponse, std::string> read_me_response(std::string_view json) {
  return read_record<MeResponse>(json, &me_response_from);
}

}  // namespace nimbrel
