#pragma once
// The job updater's statement for news that names a job's status but carries
// none of the job's details (an event without its job): the status and the
// batch name are written, every other job column keeps what the rows hold,
// so a sparse event cannot wipe the sample name or the results that an
// earlier, complete update stored. Same conventions as the pipeline queries:
// the Db lock for its own statements only, the database's error text, no
// log line and no event. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace nimbrel {

// Reads the first row's status for the job, then writes status into every
// row of the job, under one holding of the lock. A batch name the rows
// already hold is never replaced: such news knows no batch, and wiping a
// stored one would lose what an earlier complete update wrote. batch_name
// only fills a NULL one (the empty text that marks a finished job without a
// batch); when absent the stored value stays. Returns the status before the update, or none when no row has
// the job id (nothing is written then).
std::expected<std::optional<std::string>, std::string> update_status_only(
    Db& db, std::string_view job_id, std::string_view status,
    const std::optional<std::string>& batch_name);

}  // namespace nimbrel
