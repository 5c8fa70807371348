// Fuzz target of the hub-record readers (Job, SseEvent, UploadResponse,
// MeResponse). Every input goes through all four, and each answer is held
// against a plain DOM reading of the same input under the record rules: one
// JSON value with only white space around it; an object (known keys once,
// required keys present) or an array holding the values by position, of exact
// length; typed values, integers within the signed 64-bit range; at most 127
// nested levels in the whole input. A record read must hold the DOM's values,
// its results as compact JSON text with each object's members ordered by key.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "finding.h"
#include "hub/records.h"
#include "json_oracle.h"

namespace nimbrel::fuzz {
namespace {

// Inputs nesting deeper than this get no reference reading, so every reader must refuse them.
constexpr std::size_t kMaxDepth = 127;

// AnyJson takes any value free of overflowing numbers; JobRecord takes a nested Job, checked in
// full by Reference::job.
enum class Type { Text, Boolean, Integer, AnyJson, JobRecord };
struct Field {
  std::string_view key;
  Type type;
  bool required;
};

// The order here is each field's position in the array form and its index in the slots that
// Reference::job reads (s->at(0) for status), so the two must change together.
constexpr Field kJobFields[] = {
    {"status", Type::Text, true},
    {"sampleName", Type::Text, false},
    {"type", Type::Text, false},
    {"results", Type::AnyJson, false},
    {"qcPassed", Type::Boolean, false},
    {"limsOrderId", Type::Integer, false},
    {"batchName", Type::Text, false},
    {"batchRow", Type::Integer, false},
    {"vial", Type::Text, false},
    {"injectionStartedAt", Type::Text, false},
    {"injectionEndedAt", Type::Text, false},
    {"error", Type::Text, false},
    {"errorCode", Type::Text, false},
};
// job at position 2 is the index event() uses for the array form's path "/#2".
constexpr Field kSseEventFields[] = {
    {"jobId", Type::Text, true},
    {"status", Type::Text, true},
    {"job", Type::JobRecord, false},
};
constexpr Field kUploadResponseFields[] = {{"jobId", Type::Text, true}};
constexpr Field kMeResponseFields[] = {{"access", Type::Text, true}};

// ------------------------------------------------------------ the reference

// A Job as the DOM gives it; results stay a DOM value.
struct ExpectedJob {
  // Holds every field but results, which stays unset here, as in the reader's Job after
  // compare_job resets it.
  Job scalars;  // every field but results
  // Points into the DomReading's value; null when results is absent or null.
  const json* results = nullptr;
};

struct ExpectedEvent {
  std::string job_id;
  std::string status;
  std::optional<ExpectedJob> job;
};

class Reference {
 public:
  // Keeps a reference, so the DomReading must outlive it.
  explicit Reference(const DomReading& dom) : dom_(dom) {}

  // The value of each field in field order (null when absent or null);
  // none when the value is no readable record of these fields.
  std::optional<std::vector<const json*>> fields(const json& v, const std::string& path,
                                                 std::span<const Field> fields) const {
    // A placeholder is a one-element array, so it must be refused before the array form, where
    // UploadResponse would take its marker as jobId.
    if (dom_.is_overflow(v)) return std::nullopt;
    std::vector<const json*> slots(fields.size(), nullptr);
    if (v.is_array()) {
      // The array form must have exactly one value per field: ["a", 1] is no UploadResponse.
      if (v.size() != fields.size()) return std::nullopt;
      for (std::size_t i = 0; i < fields.size(); ++i) slots[i] = &v[i];
    } else if (v.is_object()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string key(fields[i].key);
        // A known key held twice refuses the record even with equal values, as in
        // {"jobId":"a","jobId":"a"}. Unknown keys are never looked up, so their repeats pass.
        if (dom_.duplicated(path, key)) return std::nullopt;
        if (const auto it = v.find(key); it != v.end()) slots[i] = &*it;
      }
    } else {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An explicit null counts as absent, so a required field set to null refuses the record.
      if (slots[i] != nullptr && slots[i]->is_null()) slots[i] = nullptr;
      if (slots[i] == nullptr) {
        if (fields[i].required) return std::nullopt;
        continue;
      }
      if (!fits(*slots[i], fields[i].type)) return std::nullopt;
    }
    return slots;
  }

  std::optional<ExpectedJob> job(const json& v, const std::string& path) const {
    const auto s = fields(v, path, kJobFields);
    if (!s) return std::nullopt;
    ExpectedJob job;
    Job& j = job.scalars;
    // value() has something to return here: status is required and fits only as a string.
    j.status = text(s->at(0)).value();
    j.sample_name = text(s->at(1));
    j.type = text(s->at(2));
    job.results = s->at(3);
    if (s->at(4)) j.qc_passed = s->at(4)->get<bool>();
    j.lims_order_id = integer(s->at(5));
    j.batch_name = text(s->at(6));
    j.batch_row = integer(s->at(7));
    j.vial = text(s->at(8));
    j.injection_started_at = text(s->at(9));
    j.injection_ended_at = text(s->at(10));
    j.error = text(s->at(11));
    j.error_code = text(s->at(12));
    return job;
  }

  std::optional<ExpectedEvent> event(const json& v) const {
    const auto s = fields(v, "", kSseEventFields);
    if (!s) return std::nullopt;
    ExpectedEvent event{text(s->at(0)).value(), text(s->at(1)).value(), std::nullopt};
    if (s->at(2)) {
      // The nested job's path is "/job" in the object form and "/#2" in the array form, the same
      // paths DuplicateKeys builds at the second level, so a key repeated inside it is found.
      const std::string path = v.is_object() ? member_path("", "job") : element_path("", 2);
      event.job = job(*s->at(2), path);
      if (!event.job) return std::nullopt;
    }
    return event;
  }

  std::optional<std::string> single_text(const json& v, std::span<const Field> fields_of) const {
    const auto s = fields(v, "", fields_of);
    if (!s) return std::nullopt;
    // The one field is required, so this is set whenever s is.
    return text(s->at(0));
  }

 private:
  bool fits(const json& v, Type type) const {
    switch (type) {
      case Type::Text: return v.is_string();
      case Type::Boolean: return v.is_boolean();
      case Type::Integer:
        if (v.is_number_unsigned()) {
          // Integers above the signed 64-bit maximum are refused: 9223372036854775808 fails, while
          // 9223372036854775807 fits.
          return v.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        }
        // Negative integers are stored signed and fit here; floating-point values such as 1.0 do
        // not.
        return v.is_number_integer();
      // A double cannot hold an overflowing number, so results cannot either.
      case Type::AnyJson: return !dom_.holds_overflow(v);
      // Anything structured but a placeholder; its fields are checked by job().
      case Type::JobRecord: return (v.is_object() || v.is_array()) && !dom_.is_overflow(v);
    }
    return false;
  }
  static std::optional<std::string> text(const json* v) {
    if (!v) return std::nullopt;
    return v->get<std::string>();
  }
  static std::optional<std::int64_t> integer(const json* v) {
    if (!v) return std::nullopt;
    // fits() has kept the value at most the signed maximum, so the cast holds it.
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return v->get<std::int64_t>();
  }

  const DomReading& dom_;
};

// ------------------------------------------------------------ comparing

// Equal as JSON values, with integers and floating-point numbers kept apart
// (1.0 written as 1 would lose what the hub sent).
bool same_value(const json& a, const json& b) {
  // nlohmann stores non-negative integers unsigned and negative ones signed, both as integers.
  // Signs are compared first, so a signed 5 equals an unsigned 5, while -1 never equals
  // 18446744073709551615, which it would match as uint64.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative || b_negative) {
      return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // Past the integer case, 1 against 1.0 is a type mismatch and differs.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    // signbit keeps -0.0 apart from 0.0, which == takes as equal.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // nlohmann::json objects are std::map, so both iterate in key order and pair up member by
    // member.
    auto x = a.begin();
    auto y = b.begin();
    for (; x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
    }
    return true;
  }
  // Strings, booleans and null compare with ==.
  return a == b;
}

// Checks that every object in the text lists its members in strictly
// ascending byte order of their keys (so none twice).
class MemberOrder : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One empty slot per open object, so its first key follows no other.
    last_.emplace_back();
    return true;
  }
  bool end_object() override {
    last_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t& key) override {
    auto& last = last_.back();
    // A key not strictly above the last, as "b" then "a" or "a" twice, breaks the order.
    if (last && !(*last < key)) ordered_ = false;
    last = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool ordered() const { return ordered_; }

 private:
  std::vector<std::optional<std::string>> last_;
  bool ordered_ = true;
};

bool has_white_space_between_tokens(std::string_view text) {
  bool found = false;
  // Strings are skipped, so white space inside them is allowed.
  for_each_outside_strings(text, [&](std::size_t i) -> std::size_t {
    found = found || text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r';
    return 1;
  });
  return found;
}

auto shown(const std::optional<std::string>& v) {
  // The lambdas capture by reference; the value must live until the message is formatted within
  // the same check call.
  return lazy([&v] { return v ? fmt::format("\"{}\"", escape(*v)) : std::string("none"); });
}
template <class T>
auto shown(const std::optional<T>& v) {
  return lazy([&v] { return v ? fmt::format("{}", *v) : std::string("none"); });
}

auto describe(const Job& j) {
  return lazy([&j] {
    return fmt::format(
        "status={} sampleName={} type={} results={} qcPassed={} limsOrderId={} batchName={} "
        "batchRow={} vial={} injectionStartedAt={} injectionEndedAt={} error={} errorCode={}",
        shown(std::optional(j.status)), shown(j.sample_name), shown(j.type), shown(j.results),
        shown(j.qc_passed), shown(j.lims_order_id), shown(j.batch_name), shown(j.batch_row),
        shown(j.vial), shown(j.injection_started_at), shown(j.injection_ended_at), shown(j.error),
        shown(j.error_code));
  });
}

auto dumped(const json& v) {
  return lazy([&v] { return v.dump(); });
}

void compare_results(const Findings& f, std::string_view where,
                     const std::optional<std::string>& got, const json* want) {
  // No results sent means none may be stored.
  if (!want) {
    f.check(!got, "{}: results should be none, the reader stored {}", where, shown(got));
    return;
  }
  // A failed check aborts, so each check guards the next: *got is read only once it is stored, and
  // parsed is compared only once it is JSON.
  f.check(got.has_value(), "{}: results {} were not stored", where, dumped(*want));
  const json parsed = json::parse(*got, nullptr, /*allow_exceptions=*/false);
  f.check(!parsed.is_discarded(), "{}: stored results are not JSON: {}", where, escaped(*got));
  f.check(same_value(parsed, *want), "{}: stored results {} differ from the value sent, {}", where,
          escaped(*got), dumped(*want));
  f.check(!has_white_space_between_tokens(*got), "{}: stored results are not compact: {}", where,
          escaped(*got));
  MemberOrder order;
  // Its result is ignored, since the text has already parsed.
  json::sax_parse(*got, &order);
  f.check(order.ordered(), "{}: stored results do not list members once each, by key: {}", where,
          escaped(*got));
}

void compare_job(const Findings& f, std::string_view where, const Job& got,
                 const ExpectedJob& want) {
  // The reader's results are cleared on a copy so that == compares scalars only; results are
  // compared as JSON because their text may differ.
  Job scalars = got;
  scalars.results.reset();
  f.check(scalars == want.scalars, "{}: the reader gave\n  {}\nthe reference\n  {}", where,
          describe(scalars), describe(want.scalars));
  compare_results(f, where, got.results, want.results);
}

// Acceptance first: both sides must agree whether the input is a record.
template <class T, class U>
bool agree_on_acceptance(const Findings& f, std::string_view record,
                         const std::expected<T, std::string>& got, const std::optional<U>& want) {
  if (got.has_value() != want.has_value()) {
    f.fail(fmt::format("{}: the reader {} the input, the reference reading {} it{}", record,
                       got ? "accepts" : "refuses", want ? "accepts" : "refuses",
                       got ? "" : fmt::format(" (reader: {})", escaped(got.error()))));
  }
  if (!got) {
    f.check(placed_error(got.error()) || got.error() == "out of memory while reading JSON",
            "{}: error text without its place: {}", record, escaped(got.error()));
  }
  // True only when both accept, so callers may dereference want too.
  return got.has_value();
}

void check_records(std::string_view input) {
  const Findings f("records", input);
  // Only white space may stand around the value: nlohmann's skipping of a
  // byte-order mark is no part of the rules.
  const bool bom = input.starts_with("\xEF\xBB\xBF");
  // An input with a byte-order mark gets no reference reading, so every reader must refuse it.
  const auto dom = bom ? std::nullopt : read_dom(f, input);
  // Capping at kMaxDepth + 1 is enough to tell too deep from deep enough without walking the rest.
  const bool readable = dom && dom->depth(dom->value, kMaxDepth + 1) <= kMaxDepth;
  const std::optional<Reference> ref =
      readable ? std::optional<Reference>(std::in_place, *dom) : std::nullopt;

  {
    const auto got = read_job(input);
    const auto want = ref ? ref->job(dom->value, "") : std::nullopt;
    if (agree_on_acceptance(f, "Job", got, want)) compare_job(f, "Job", *got, *want);
  }
  {
    const auto got = read_sse_event(input);
    const auto want = ref ? ref->event(dom->value) : std::nullopt;
    if (agree_on_acceptance(f, "SseEvent", got, want)) {
      f.check(got->job_id == want->job_id && got->status == want->status,
              "SseEvent: the reader gave jobId {} status {}, the reference {} {}",
              shown(std::optional(got->job_id)), shown(std::optional(got->status)),
              shown(std::optional(want->job_id)), shown(std::optional(want->status)));
      f.check(got->job.has_value() == want->job.has_value(), "SseEvent: job {} by the reader only",
              got->job ? "read" : "missing");
      // The check before has made want->job present whenever got->job is.
      if (got->job) compare_job(f, "SseEvent job", *got->job, *want->job);
    }
  }
  {
    const auto got = read_upload_response(input);
    const auto want = ref ? ref->single_text(dom->value, kUploadResponseFields) : std::nullopt;
    if (agree_on_acceptance(f, "UploadResponse", got, want)) {
      f.check(got->job_id == *want, "UploadResponse: jobId {} read, {} sent",
              shown(std::optional(got->job_id)), shown(want));
    }
  }
  {
    const auto got = read_me_response(input);
    const auto want = ref ? ref->single_text(dom->value, kMeResponseFields) : std::nullopt;
    if (agree_on_acceptance(f, "MeResponse", got, want)) {
      f.check(got->access == *want, "MeResponse: access {} read, {} sent",
              shown(std::optional(got->access)), shown(want));
    }
  }
}

}  // namespace
}  // namespace nimbrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::fuzz::check_records(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // Returns 0 for every input that does not end in abort().
  return 0;
}
