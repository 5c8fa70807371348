#pragma once
// What the user is told when a sample reaches an end state: the title and
// body of the desktop notification, chosen from the file status the job
// moved into and the hub's job. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "hub/records.h"

namespace nimbrel {

struct NotificationText {
  std::string title;
  std::string body;

  bool operator==(const NotificationText&) const = default;
};

// The short reason shown for a failed sample, by the job's error code
// (exact comparison); "processing failed" for any other code or none.
std::string_view failure_message(const std::optional<std::string>& error_code);

// The notification for a job that moved into `file_status`; none when that
// status is not an end status ("failed", "done_no_lims", "submitted_lims").
// `job` is null when the news carried no job.
std::optional<NotificationText> notification_text(std::string_view file_status, const Job* job);

}  // namespace nimbrel
