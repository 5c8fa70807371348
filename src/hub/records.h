#pragma once
// The records the hub sends as JSON (Job, SseEvent, UploadResponse,
// MeResponse) and their strict readers. A read gives the whole record or an
// error text; the rules, shared by all four:
//  - exactly one JSON value, only space, tab, CR and LF around it;
//  - an object (keys exact and case-sensitive, unknown keys skipped with
//    their well-formed value, a known key twice refused, required keys
//    present) or an array holding the values by position, of exact length;
//  - text keys take strings, boolean keys true/false, integer keys integers
//    within the signed 64-bit range (12.0, 1e3 and 2^63 are refused);
//  - at most 127 nested arrays/objects in the whole input, the record itself
//    being the first level.
// Error texts are "<what> at line L column C".
//
// Threads: plain values and pure functions, usable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The hub's view of one processing job; only status is required.
struct Job {
  std::string status;  // the hub's job status, mapped later onto a file status
  std::optional<std::string> sample_name;
  std::optional<std::string> type;  // "control" marks a QC control sample
  // The free-form results as compact JSON text: members ordered by key, the
  // last of duplicate members kept, 1.50 written 1.5. None when null/absent.
  std::optional<std::string> results;
  std::optional<bool> qc_passed;
  std::optional<std::int64_t> lims_order_id;
  std::optional<std::string> batch_name;
  std::optional<std::int64_t> batch_row;
  std::optional<std::string> vial;
  std::optional<std::string> injection_started_at;  // kept exactly as sent
  std::optional<std::string> injection_ended_at;
  std::optional<std::string> error;
  std::optional<std::string> error_code;

  bool operator==(const Job&) const = default;
};

// One event of the hub's event stream.
struct SseEvent {
  std::string job_id;
  std::string status;
  std::optional<Job> job;  // null reads as none

  bool operator==(const SseEvent&) const = default;
};

// The reply to an upload.
struct UploadResponse {
  std::string job_id;
};

// The reply to the token check; any text is read, the check judges it.
struct MeResponse {
  std::string access;
};

std::expected<Job, std::string> read_job(std::string_view json);
std::expected<SseEvent, std::string> read_sse_event(std::string_view json);
std::expected<UploadResponse, std::string> read_upload_response(std::string_view json);
std::expected<MeResponse, std::string> read_me_response(std::string_view json);

// What the uploader reports for a reply body it cannot decode (the reason of
// the failed read is not kept).
inline constexpr std::string_view kUndecodableBody = "error decoding response body";

}  // namespace nimbrel
