#pragma once
// The statements the three workers run against table files. Each function
// takes the Db lock for its own statements only, returns the database's
// error text unchanged, ignores row counts, and neither logs nor emits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/file_row.h"

namespace nimbrel {

inline constexpr std::string_view TERMINAL_STATUSES =
    "'submitted_lims','done_no_lims','failed','duplicate'";
inline constexpr std::string_view DONE_STATUSES = "'submitted_lims','done_no_lims'";

std::expected<bool, std::string> sha_exists(Db& db, std::string_view sha256);
std::expected<void, std::string> insert_file(Db& db, std::string_view sha256, std::string_view path,
                                             std::string_view filename, std::string_view status);
std::expected<std::vector<FileRow>, std::string> due_files(Db& db);
std::expected<void, std::string> set_status(Db& db, std::string_view sha256,
                                            std::string_view status);
std::expected<void, std::string> mark_failed(Db& db, std::string_view sha256,
                                             std::string_view error, std::string_view error_code);
std::expected<void, std::string> schedule_retry(Db& db, std::string_view sha256,
                                                std::uint64_t delay_seconds, std::string_view error,
                                                std::string_view error_code);
std::expected<void, std::string> mark_uploaded(Db& db, std::string_view sha256,
                                               std::string_view job_id);
std::expected<std::vector<std::string>, std::string> in_flight_job_ids(Db& db);
std::expected<void, std::string> mark_job_failed(Db& db, std::string_view job_id,
                                                 std::string_view error,
                                                 std::string_view error_code);

// The twelve job values written by update_from_job; an absent value writes
// NULL.
struct JobValues {
  std::optional<std::string> sample_name;
  std::optional<std::string> sample_type;
  std::optional<bool> qc_passed;
  std::optional<std::int64_t> lims_order_id;
  std::optional<std::string> batch_name;
  std::optional<std::int64_t> batch_row;
  std::optional<std::string> vial;
  std::optional<std::string> injection_started_at;
  std::optional<std::string> injection_ended_at;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> results;  // JSON text
};

// The status of the first row that has the job id, or none. Runs on a
// connection the caller has locked, so that a write can follow under the
// same holding.
std::expected<std::optional<std::string>, std::string> first_job_status(
    SQLite::Database& connection, std::string_view job_id);

// Reads the first row's status for the job, then writes status and the
// twelve values into every row of the job, under one holding of the lock.
// Returns the status before the update, or none when no row has the job id.
std::expected<std::optional<std::string>, std::string> update_from_job(Db& db,
                                                                      std::string_view job_id,
                                                                      std::string_view status,
                                                                      const JobValues& values);

}  // namespace nimbrel
