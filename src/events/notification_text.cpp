/*
 * Builds the desktop notification for a job that reached an end status. The failure reason comes
 * from a fixed table searched code by code. The sample name comes from the job, or falls back to
 * "A sample" when there is no job or no name. Every title shares the "Nimbrel — " prefix that
 * titled() adds, and only the three end statuses produce a notification.
 */
#include "events/notification_text.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace nimbrel {
namespace {

// One error code and its text. Both views point at string literals, so the table holds no storage
// of its own.
struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

// Short on purpose: a notification has one line for it. The window shows
// longer texts for the same codes.
constexpr std::array<CodeMessage, 16> kFailureMessages = {{
    {"NO_TOKEN", "finish setup in Settings"},
    {"NO_HUB_URL", "finish setup in Settings"},
    {"FILE_GONE", "the file was moved or deleted before upload"},
    {"AUTH_FAILED", "authentication failed \u2014 check your token"},
    {"FILE_MISSING", "the uploaded file wasn't found on the server"},
    {"GCD_UNREADABLE", "couldn't read the file (corrupt or not a Shimadzu .gcd)"},
    {"UPLOAD_REJECTED", "the server rejected the upload"},
    {"CALC_UNAVAILABLE", "the calculation service is unavailable"},
    {"LIMS_UNAVAILABLE", "couldn't reach or sign in to the LIMS"},
    {"LIMS_COUNT_MISMATCH", "unexpected number of analytes for this template"},
    {"LIMS_ORDER_NOT_FOUND", "no matching order in the LIMS"},
    {"LIMS_UNKNOWN_TEMPLATE", "the test template isn't set up for automatic filling"},
    {"LIMS_TEMPLATE_CHANGED", "the LIMS template changed \u2014 filling was refused"},
    {"LIMS_UNMATCHED_FIELDS", "some fields didn't match the LIMS template"},
    {"LIMS_INVALID_SAMPLE_NAME", "the sample name is invalid for the LIMS"},
    {"LIMS_CONFIRM_NOT_ENABLED", "LIMS confirmation isn't supported"},
}};

constexpr std::string_view kDefaultFailure = "processing failed";
constexpr std::string_view kAnySample = "A sample";

// For example, titled("Calculated", "S1") gives the title "Nimbrel — Calculated" and the body
// "S1".
NotificationText titled(std::string_view word, std::string body) {
  return {fmt::format("Nimbrel \u2014 {}", word), std::move(body)};
}

}  // namespace

// The scan is linear and the comparison exact and case-sensitive, so "no_token" falls through to
// "processing failed".
std::string_view failure_message(const std::optional<std::string>& error_code) {
  if (!error_code) return kDefaultFailure;
  for (const auto& entry : kFailureMessages) {
    if (entry.code == *error_code) return entry.message;
  }
  return kDefaultFailure;
}

std::optional<NotificationText> notification_text(std::string_view file_status, const Job* job) {
  const std::string sample =
      job != nullptr && job->sample_name ? *job->sample_name : std::string(kAnySample);

  if (file_status == "failed") {
    // Something must be bound to the reference when there is no job; an empty code yields the
    // default text.
    const std::optional<std::string> no_code;
    const auto& code = job != nullptr ? job->error_code : no_code;
    return titled("Sample failed", fmt::format("{} \u2014 {}", sample, failure_message(code)));
  }
  if (file_status == "done_no_lims") {
    if (job != nullptr && job->type && *job->type == "control") {
      // An absent qc_passed counts as passed; only an explicit false gives "QC FAILED".
      const bool failed_qc = job->qc_passed.has_value() && !*job->qc_passed;
      return titled(failed_qc ? "QC FAILED" : "QC passed", sample);
    }
    return titled("Calculated", sample);
  }
  if (file_status == "submitted_lims") {
    // For example, sample "S1" with order 42 gives the body "S1 · order 42".
    if (job != nullptr && job->lims_order_id) {
      return titled("Submitted to LIMS",
                    fmt::format("{}{}", sample, fmt::format(" \u00b7 order {}", *job->lims_order_id)));
    }
    return titled("Submitted to LIMS", sample);
  }
  // Intermediate statuses such as "filling" produce no notification.
  return std::nullopt;
}

}  // namespace nimbrel
