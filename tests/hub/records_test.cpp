/*
 * Tests for the readers that turn hub JSON replies into Job, SseEvent, upload and me records. Most
 * tests run inputs through read_job and check acceptance, stored field values or the exact error
 * text. The cases fix the rules the readers share: one whole JSON value with nothing after it, and
 * a record given either as an object keyed by name or as an array by position. Further rules: a
 * known key given twice is refused, unknown keys are skipped, nesting depth is capped, and results
 * are stored as compact text with sorted keys.
 */
#include "hub/records.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using ::testing::MatchesRegex;

// Nests `levels` arrays around 0: levels 3 gives [[[0]]].
std::string nested_arrays(int levels) {
  // The depth cases add one level for the record's object around these arrays.
  return std::string(static_cast<size_t>(levels), '[') + "0" +
         std::string(static_cast<size_t>(levels), ']');
}

// One acceptance case: name labels the parameterized test and its printout, input is the whole
// reply text, and accepted says whether read_job must succeed.
struct AcceptCase {
  const char* name;
  std::string input;
  bool accepted;
};

// Lets gtest print a failing case by its name instead of dumping the struct.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

// ------------------------------------------------------------------ Job

class JobAcceptance : public ::testing::TestWithParam<AcceptCase> {};

// Only success or failure is checked here; on failure the reader's error text is printed after the
// input.
TEST_P(JobAcceptance, ReadsOrRefusesWholeRecord) {
  const auto& c = GetParam();
  auto job = read_job(c.input);
  EXPECT_EQ(job.has_value(), c.accepted) << c.input << "\n"
                                          << (job ? std::string("read") : job.error());
}

// A full array-form job with thirteen elements, one per Job field. The object test below spells
// out the same values, so both forms must read to equal Jobs.
const std::string kThirteen =
    R"(["filled","S-12","control",[1],true,4711,"b.gcb",3,"1:A,1","t0","t1","e","E"])";

// Status is required and must be a string under its exact key. A known key given twice is refused
// even if the first was null, while an unknown key may repeat. Integer keys take only plain
// integer literals in the signed 64-bit range, so 12.0, 1e3 and 2^63 are refused. The array form
// needs exactly thirteen elements and a non-null status. Depth counts the record's object as level
// 1: 126 nested arrays under it reach 127 and pass, while 127 reach 128 and fail, even under an
// unknown key.
INSTANTIATE_TEST_SUITE_P(
    Rules, JobAcceptance,
    ::testing::Values(
        // required key
        AcceptCase{"only_status", R"({"status":"calculated"})", true},
        AcceptCase{"status_missing", R"({"sampleName":"S"})", false},
        AcceptCase{"status_null", R"({"status":null})", false},
        AcceptCase{"status_number", R"({"status":1})", false},
        AcceptCase{"key_case_matters", R"({"Status":"calculated"})", false},
        AcceptCase{"empty_object", "{}", false},
        // duplicates
        AcceptCase{"status_twice", R"({"status":"a","status":"a"})", false},
        AcceptCase{"optional_twice_first_null", R"({"status":"a","vial":null,"vial":"v"})", false},
        AcceptCase{"unknown_key_twice", R"({"status":"a","x":1,"x":2})", true},
        // unknown keys
        AcceptCase{"unknown_nested_array_of_objects",
                   R"({"status":"a","extra":[{"k":[1,{"d":null}]},{}],"more":"x"})", true},
        AcceptCase{"unknown_key_malformed_value", R"({"status":"a","extra":tru})", false},
        // types
        AcceptCase{"qc_passed_string", R"({"status":"a","qcPassed":"true"})", false},
        AcceptCase{"qc_passed_false", R"({"status":"a","qcPassed":false})", true},
        AcceptCase{"lims_order_12_0", R"({"status":"a","limsOrderId":12.0})", false},
        AcceptCase{"lims_order_1e3", R"({"status":"a","limsOrderId":1e3})", false},
        AcceptCase{"lims_order_2_pow_63", R"({"status":"a","limsOrderId":9223372036854775808})",
                   false},
        AcceptCase{"lims_order_2_pow_63_minus_1",
                   R"({"status":"a","limsOrderId":9223372036854775807})", true},
        AcceptCase{"lims_order_minus_2_pow_63",
                   R"({"status":"a","limsOrderId":-9223372036854775808})", true},
        AcceptCase{"lims_order_below_minus_2_pow_63",
                   R"({"status":"a","limsOrderId":-9223372036854775809})", false},
        AcceptCase{"lims_order_string", R"({"status":"a","limsOrderId":"42"})", false},
        AcceptCase{"batch_row_minus_1_5", R"({"status":"a","batchRow":-1.5})", false},
        AcceptCase{"batch_row_minus_3", R"({"status":"a","batchRow":-3})", true},
        AcceptCase{"vial_number", R"({"status":"a","vial":1})", false},
        AcceptCase{"results_any_value", R"({"status":"a","results":{"x":[true,null,"s"]}})", true},
        // record shapes
        AcceptCase{"array_exact", kThirteen, true},
        AcceptCase{"array_one_short", R"(["filled","S",null,null,null,null,null,null,null,null,null,null])",
                   false},
        AcceptCase{"array_one_long",
                   R"(["filled",null,null,null,null,null,null,null,null,null,null,null,null,null])",
                   false},
        AcceptCase{"array_optionals_null",
                   R"(["filled",null,null,null,null,null,null,null,null,null,null,null,null])", true},
        AcceptCase{"array_status_null",
                   R"([null,null,null,null,null,null,null,null,null,null,null,null,null])", false},
        AcceptCase{"array_wrong_type_at_position",
                   R"(["filled",null,null,null,"yes",null,null,null,null,null,null,null,null])",
                   false},
        AcceptCase{"string_record", R"("calculated")", false},
        AcceptCase{"number_record", "42", false},
        AcceptCase{"null_record", "null", false},
        // around the value
        AcceptCase{"json_white_space_around", " \t\r\n{\"status\":\"a\"}\r\n\t ", true},
        AcceptCase{"trailing_garbage", R"({"status":"a"} x)", false},
        AcceptCase{"two_values", R"({"status":"a"}{"status":"b"})", false},
        AcceptCase{"nul_after_the_value", std::string(R"({"status":"a"})") + '\0' + "x", false},
        AcceptCase{"nul_after_a_skipped_huge_number",
                   std::string(R"({"status":"a","x":1e400})") + '\0', false},
        AcceptCase{"empty_input", "", false},
        AcceptCase{"only_white_space", " \n ", false},
        AcceptCase{"byte_order_mark", "\xEF\xBB\xBF{\"status\":\"a\"}", false},
        AcceptCase{"no_break_space_around", "\xC2\xA0{\"status\":\"a\"}", false},
        AcceptCase{"comment_after", "{\"status\":\"a\"} // c", false},
        AcceptCase{"trailing_comma", R"({"status":"a",})", false},
        // strings
        AcceptCase{"bad_escape", R"({"status":"\x"})", false},
        AcceptCase{"escaped_key", R"({"st\u0061tus":"a"})", true},
        AcceptCase{"invalid_utf8", "{\"status\":\"\xFF\"}", false},
        AcceptCase{"lone_surrogate", R"({"status":"\ud800"})", false},
        AcceptCase{"raw_control_character", "{\"status\":\"a\nb\"}", false},
        // depth: the record's object is level 1
        AcceptCase{"depth_127", R"({"status":"a","results":)" + nested_arrays(126) + "}", true},
        AcceptCase{"depth_128", R"({"status":"a","results":)" + nested_arrays(127) + "}", false},
        AcceptCase{"depth_128_in_unknown_key",
                   R"({"status":"a","extra":)" + nested_arrays(127) + "}", false},
        // numbers a double cannot hold: skipped under an unknown key, refused
        // under a known one
        AcceptCase{"number_out_of_double_range", R"({"status":"a","results":1e400})", false},
        AcceptCase{"out_of_range_inside_results", R"({"status":"a","results":{"a":[1,-1e400]}})",
                   false},
        AcceptCase{"out_of_range_in_a_replaced_results_member",
                   R"({"status":"a","results":{"a":1e400,"a":1}})", false},
        AcceptCase{"out_of_range_as_status", R"({"status":1e400})", false},
        AcceptCase{"out_of_range_as_integer_key", R"({"status":"a","limsOrderId":1E+309})", false},
        AcceptCase{"out_of_range_at_a_position",
                   R"(["a",null,null,null,null,1e400,null,null,null,null,null,null,null])", false},
        AcceptCase{"out_of_range_under_unknown_key", R"({"status":"a","x":1e400})", true},
        AcceptCase{"out_of_range_deep_under_unknown_key",
                   R"({"x":[1,{"y":-1.5e400},2.5,1e-400],"status":"a","z":1e400})", true},
        AcceptCase{"four_hundred_digits_under_unknown_key",
                   R"({"status":"a","x":1)" + std::string(400, '0') + "}", true},
        AcceptCase{"out_of_range_then_malformed", R"({"status":"a","x":1e400 "y":1})", false},
        AcceptCase{"out_of_range_then_trailing_text", R"({"status":"a","x":1e400} x)", false},
        AcceptCase{"out_of_range_then_known_key_twice",
                   R"({"status":"a","x":1e400,"status":"a"})", false},
        AcceptCase{"out_of_range_then_malformed_number", R"({"status":"a","x":1e400,"y":01})",
                   false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A Job with only status set must equal a default Job with that status, so every optional field
// starts out as none.
TEST(JobRead, OnlyStatusLeavesEveryOtherFieldNone) {
  auto job = read_job(R"({"status":"calculated"})");
  ASSERT_TRUE(job) << job.error();
  Job expected;
  expected.status = "calculated";
  EXPECT_EQ(*job, expected);
}

TEST(JobRead, ObjectFieldsLandInTheirPlaces) {
  auto job = read_job(R"({
    "status": "filled", "sampleName": "S-12", "type": "control", "results": [1],
    "qcPassed": true, "limsOrderId": 4711, "batchName": "b.gcb", "batchRow": -3,
    "vial": "1:A,1", "injectionStartedAt": "2024-05-01T10:00:00.123+02:00",
    "injectionEndedAt": "t1", "error": "e", "errorCode": null, "extra": {"x": 1}
  })");
  // A null errorCode reads as none, and the unknown "extra" object is skipped rather than refused.
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "filled");
  EXPECT_EQ(job->sample_name, "S-12");
  EXPECT_EQ(job->type, "control");
  // results keeps the value as compact JSON text rather than a parsed value.
  EXPECT_EQ(job->results, "[1]");
  EXPECT_EQ(job->qc_passed, true);
  EXPECT_EQ(job->lims_order_id, 4711);
  EXPECT_EQ(job->batch_name, "b.gcb");
  EXPECT_EQ(job->batch_row, -3);
  EXPECT_EQ(job->vial, "1:A,1");
  EXPECT_EQ(job->injection_started_at, "2024-05-01T10:00:00.123+02:00");
  EXPECT_EQ(job->injection_ended_at, "t1");
  EXPECT_EQ(job->error, "e");
  EXPECT_EQ(job->error_code, std::nullopt);
}

// Equality here shows the array positions follow the order status, sampleName, type, results,
// qcPassed, limsOrderId, batchName, batchRow, vial, injectionStartedAt, injectionEndedAt, error,
// errorCode.
TEST(JobRead, ArrayFormReadsByPositionLikeTheObject) {
  auto from_array = read_job(kThirteen);
  auto from_object = read_job(R"({"status":"filled","sampleName":"S-12","type":"control",
    "results":[1],"qcPassed":true,"limsOrderId":4711,"batchName":"b.gcb","batchRow":3,
    "vial":"1:A,1","injectionStartedAt":"t0","injectionEndedAt":"t1","error":"e","errorCode":"E"})");
  ASSERT_TRUE(from_array) << from_array.error();
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(JobRead, IntegerRangeEdgesAreExact) {
  // Both ends of the int64 range must land exactly; a double cannot hold 2^63 - 1 exactly.
  auto low = read_job(R"({"status":"a","limsOrderId":-9223372036854775808,"batchRow":9223372036854775807})");
  ASSERT_TRUE(low) << low.error();
  EXPECT_EQ(low->lims_order_id, INT64_MIN);
  EXPECT_EQ(low->batch_row, INT64_MAX);
  // A null key read before an integer key must not disturb reading that integer.
  auto errors_null = read_job(R"({"status":"a","errorCode":null,"limsOrderId":42})");
  ASSERT_TRUE(errors_null);
  EXPECT_EQ(errors_null->error_code, std::nullopt);
  EXPECT_EQ(errors_null->lims_order_id, 42);
}

// ------------------------------------------------------------------ results

struct ResultsCase {
  const char* name;
  std::string results;  // the JSON text of the results value
  // The expected job->results: compact, key-sorted text, or none when the results value is null.
  std::optional<std::string> stored;
};

void PrintTo(const ResultsCase& c, std::ostream* os) { *os << c.name; }

class ResultsText : public ::testing::TestWithParam<ResultsCase> {};

// The results value is spliced into an otherwise minimal job, so only its stored text is under
// test.
TEST_P(ResultsText, IsStoredCompactAndOrdered) {
  const auto& c = GetParam();
  auto job = read_job(R"({"status":"calculated","results":)" + c.results + "}");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->results, c.stored);
}

// Stored text is rewritten, not copied. White space is dropped, and keys are sorted by raw bytes
// with the last duplicate winning. Integers that fit 64 bits, signed or unsigned, stay as written;
// other numbers take the shortest double text with ".0" or an exponent. Strings are escaped only
// for quote, backslash and control bytes below 0x20. For example, 1e3 becomes 1000.0, 1e15 stays
// plain as 1000000000000000.0, 1e16 keeps exponent form, and 100000000000000000000, past 64 bits,
// becomes 1e20.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResultsText,
    ::testing::Values(
        ResultsCase{"members_ordered_spaces_dropped", R"({ "b" : 1 , "a" : [ 1.50 , 2 ] })",
                    R"({"a":[1.5,2],"b":1})"},
        ResultsCase{"null_is_none", "null", std::nullopt},
        ResultsCase{"string_kept_with_quotes", R"("n/a")", R"("n/a")"},
        ResultsCase{"last_duplicate_kept", R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
        ResultsCase{"nested_objects_ordered", R"([{"y":{"b":true,"a":false},"x":null}])",
                    R"([{"x":null,"y":{"a":false,"b":true}}])"},
        ResultsCase{"byte_order_of_keys", "{\"\xC3\xA9\":1,\"z\":2,\"A\":3,\"a\":4}",
                    "{\"A\":3,\"a\":4,\"z\":2,\"\xC3\xA9\":1}"},
        ResultsCase{"integer_as_it_came", "[0,-3,9223372036854775807,-9223372036854775808]",
                    "[0,-3,9223372036854775807,-9223372036854775808]"},
        ResultsCase{"unsigned_64_bit", "18446744073709551615", "18446744073709551615"},
        ResultsCase{"float_shortest", "[1.50,0.1,12.0,1e3,1E-7,2.5e-7,1e300,-0.0,0.001,1e16,1e15]",
                    "[1.5,0.1,12.0,1000.0,1e-7,2.5e-7,1e300,-0.0,0.001,1e16,1000000000000000.0]"},
        ResultsCase{"float_many_digits", "[0.30000000000000004,123456.789e3,1.2345678901234567e20]",
                    "[0.30000000000000004,123456789.0,1.2345678901234567e20]"},
        ResultsCase{"integer_beyond_64_bits_is_a_double", "100000000000000000000", "1e20"},
        ResultsCase{"escapes_only_where_needed",
                    R"("q\"b\\s\/n\nt\tc\u0001d\u007fe\u00e9\u2028")",
                    "\"q\\\"b\\\\s/n\\nt\\tc\\u0001d\x7f" "e\xC3\xA9\xE2\x80\xA8\""},
        ResultsCase{"surrogate_pair_as_utf8", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        ResultsCase{"booleans_and_empty", R"([true,false,{},[],""])", R"([true,false,{},[],""])"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An absent results key and a null one both give none.
TEST(ResultsText, AbsentResultsAreNone) {
  auto job = read_job(R"({"status":"calculated"})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->results, std::nullopt);
}

// ------------------------------------------------------------------ SseEvent

TEST(SseEventRead, WithoutJobNullJobAndArrayFormReadAlike) {
  SseEvent expected{"j-1", "calculating", std::nullopt};
  // Leaving job out, giving it as null, and the three-element array all read to the same event
  // with no job.
  for (const char* input : {R"({"jobId":"j-1","status":"calculating"})",
                            R"({"jobId":"j-1","status":"calculating","job":null})",
                            R"(["j-1","calculating",null])"}) {
    auto event = read_sse_event(input);
    ASSERT_TRUE(event) << input << ": " << event.error();
    EXPECT_EQ(*event, expected) << input;
  }
}

TEST(SseEventRead, CarriesItsJobInObjectOrArrayForm) {
  auto event = read_sse_event(
      R"({"jobId":"j","status":"filled","job":{"status":"filling","limsOrderId":7}})");
  ASSERT_TRUE(event) << event.error();
  ASSERT_TRUE(event->job);
  EXPECT_EQ(event->job->status, "filling");
  EXPECT_EQ(event->job->lims_order_id, 7);

  // The array-form event carries the thirteen-element job as its third element.
  auto nested_array = read_sse_event(R"(["j","filled",)" + kThirteen + "]");
  ASSERT_TRUE(nested_array) << nested_array.error();
  ASSERT_TRUE(nested_array->job);
  EXPECT_EQ(nested_array->job->batch_row, 3);
}

TEST(SseEventRead, RefusesWrongShapes) {
  // The nested job must pass every Job rule, so a bad or missing status inside it refuses the
  // whole event.
  for (const char* input : {
           R"(["j"])",                                            // too short
           R"(["j","s",null,1])",                                 // too long
           R"({"status":"s"})",                                   // jobId missing
           R"({"jobId":"j","status":"s","job":{"status":1}})",    // bad job fails the event
           R"({"jobId":"j","status":"s","job":"calculated"})",    // job not a record
           R"({"jobId":"j","status":"s","job":{}})",              // job without status
           R"({"jobId":"j","jobId":"j","status":"s"})",           // duplicate
           R"({"jobId":null,"status":"s"})",                      // null is not text
           "",
       }) {
    EXPECT_FALSE(read_sse_event(input)) << input;
  }
}

// ------------------------------------------------------------------ others

TEST(UploadResponseRead, AcceptsOnlyOneCleanValue) {
  // A trailing newline is JSON white space, so it is allowed after the value.
  auto ok = read_upload_response("{\"jobId\":\"job-9\"}\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->job_id, "job-9");
  auto array = read_upload_response(R"(["job-9"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->job_id, "job-9");

  EXPECT_FALSE(read_upload_response(R"({"jobId":"a","jobId":"a"})"));
  EXPECT_FALSE(read_upload_response(R"({"jobId":"a"} x)"));
  const auto nul = read_upload_response(std::string(R"({"jobId":"j"})") + '\0' + "x");
  ASSERT_FALSE(nul);
  // A NUL counts as a trailing character. It is reported at column 14, just past the 13-character
  // object.
  EXPECT_EQ(nul.error(), "trailing characters at line 1 column 14");
  EXPECT_FALSE(read_upload_response(""));
  EXPECT_FALSE(read_upload_response(R"({"jobId":5})"));
  EXPECT_FALSE(read_upload_response(R"({"id":"a"})"));
  // The array form of this reply has exactly one element.
  EXPECT_FALSE(read_upload_response(R"(["a","b"])"));
}

// A number beyond a double's range is well-formed JSON: under a key the
// record does not know it is skipped like any value, and everything around
// it reads as it would without it, text that looks like such a number
// included.
TEST(OutOfRangeNumbers, AreSkippedUnderUnknownKeysAndLeaveTheRestAsItWas) {
  auto upload = read_upload_response(R"({"jobId":"a","x":1e400})");
  ASSERT_TRUE(upload) << upload.error();
  EXPECT_EQ(upload->job_id, "a");

  // The strings and the key "1e400" contain the text of an out-of-range number, and none of them
  // may be mistaken for one. 1e-400 is not refused but rounds to zero and is stored as 0.0.
  auto job = read_job(R"({"x":-1e400,"status":"1e400","vial":"q\"1e400","results":[1.5,1e-400],)"
                      R"("y":[1e999,{"1e400":1e400}]})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "1e400");
  EXPECT_EQ(job->vial, "q\"1e400");
  EXPECT_EQ(job->results, "[1.5,0.0]");

  auto event =
      read_sse_event(R"({"jobId":"j","status":"s","job":{"status":"filled","big":1e400}})");
  ASSERT_TRUE(event) << event.error();
  ASSERT_TRUE(event->job);
  EXPECT_EQ(event->job->status, "filled");
  // The skip rule holds inside the nested job too: its unknown key is skipped, but an out-of-range
  // results value refuses the whole event.
  EXPECT_FALSE(
      read_sse_event(R"({"jobId":"j","status":"s","job":{"status":"f","results":1e400}})"));

  auto me = read_me_response(R"([1e400])");
  EXPECT_FALSE(me);
}

// A fault after a number a double cannot hold is reported where it is, as
// if the number had been an ordinary one of the same length.
TEST(OutOfRangeNumbers, LeaveTheFaultsAfterThemInTheirPlace) {
  const struct {
    std::string with_out_of_range;
    std::string with_ordinary_number;
  } cases[] = {
      {R"({"x":1e400,"status":"a","status":"b"})", R"({"x":12345,"status":"a","status":"b"})"},
      {"{\"x\":[-1e400,\n1E999],\"status\":\"a\"} x",
       "{\"x\":[-12345,\n12345],\"status\":\"a\"} x"},
      {R"({"x":1e400,"vial":"a})", R"({"x":12345,"vial":"a})"},
      {R"({"x":1e400,"status":"a","y":1e})", R"({"x":12345,"status":"a","y":1e})"},
  };
  // The error must match its twin exactly, column included. 12345 is as long as 1e400 and -12345
  // as -1e400, so every fault after them sits at the same position.
  for (const auto& c : cases) {
    auto out_of_range = read_job(c.with_out_of_range);
    auto ordinary = read_job(c.with_ordinary_number);
    ASSERT_FALSE(out_of_range) << c.with_out_of_range;
    ASSERT_FALSE(ordinary) << c.with_ordinary_number;
    EXPECT_EQ(out_of_range.error(), ordinary.error()) << c.with_out_of_range;
  }
}

TEST(MeResponseRead, ReadsAnyAccessText) {
  // Any access text is kept, empty and upper case included. The token check tests show which
  // values count as valid.
  for (const char* access : {"rw", "ro", "RW", ""}) {
    auto me = read_me_response(std::string(R"({"access":")") + access + "\"}");
    ASSERT_TRUE(me) << access;
    EXPECT_EQ(me->access, access);
  }
  EXPECT_FALSE(read_me_response("{}"));
  EXPECT_FALSE(read_me_response(R"({"access":null})"));
  EXPECT_FALSE(read_me_response("not json"));
}

// ------------------------------------------------------------------ errors

TEST(RecordErrors, SayWhatAndWhere) {
  struct Case {
    std::string input;
    const char* pattern;
  };
  const Case cases[] = {
      {R"({"status":"a","status":"b"})", "duplicate field `status` at line 1 column [0-9]+"},
      {"{\n  \"vial\": \"x\"\n}", "missing field `status` at line 3 column 1"},
      {R"({"status":"a","limsOrderId":12.0})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column [0-9]+"},
      {R"({"status":"a","limsOrderId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column [0-9]+"},
      {R"({"status":"a","qcPassed":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column [0-9]+"},
      {R"(["a"])", "invalid length 1, expected Job with 13 elements at line 1 column 5"},
      {"{\"status\":\"a\"} x", ".* at line 1 column 1[56]"},
      {"", ".* at line 1 column 0"},
      {R"({"status":"a","results":)" + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column [0-9]+"},
      {R"({"status":"a","results":[1e400]})", "number out of range at line 1 column [0-9]+"},
  };
  for (const auto& c : cases) {
    auto job = read_job(c.input);
    ASSERT_FALSE(job) << c.input;
    // MatchesRegex must match the whole error text, not just a part of it.
    EXPECT_THAT(job.error(), MatchesRegex(c.pattern)) << c.input;
  }
}

}  // namespace
}  // namespace nimbrel
