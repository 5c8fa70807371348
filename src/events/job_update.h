#pragma once
// Every piece of news about a hub job, from the event stream or from a
// reconciliation request, ends here: the hub's status becomes the file
// status, the job's state is written into every row of the job, the window
// is told, the change is logged, and an end state is announced to the user.
// Runs on the event stream's worker thread (and on a test's thread).

#include <optional>
#include <string>
#include <string_view>

#include "hub/records.h"

namespace nimbrel {

class App;

// The hub's job status as a file status: "filled", "filling", "received"
// and "skipped_lims" are renamed, every other text is kept as it is.
std::string map_hub_status(std::string_view hub_status);

// "failed", "done_no_lims" and "submitted_lims": the statuses that set an
// empty batch name when the job names none, and that notify.
bool is_end_status(std::string_view file_status);

// Applies one piece of news. The status mapped is the job's own when a job
// is given, else `status`. With a job, all its values are written (absent
// ones as NULL); without one, only the status and the batch-name rule are,
// and the rows keep their other job columns. Nothing is reported back: a
// database error or an unknown job id ends the update silently, and a
// notification that cannot be shown is dropped.
void apply_job_update(const App& app, std::string_view job_id, std::string_view status,
                      const std::optional<Job>& job);

}  // namespace nimbrel
