/*
 * Runs the SQL statements that move rows of table files through their states. Rows are keyed by
 * sha256 until an upload gives them a job_id, and by job_id from then on. A row starts with the
 * status its caller passes to insert_file. due_files picks rows that are 'queued' and due;
 * schedule_retry and mark_failed record errors, and mark_uploaded records the job.
 * in_flight_job_ids then lists the jobs to follow, whose rows update_from_job or mark_job_failed
 * rewrite. Every function wraps its statements in one with_db call, so the files table is the only
 * state they share.
 */
#include "store/pipeline_queries.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "store/statement_binding.h"

namespace nimbrel {

// COUNT(*) without GROUP BY returns exactly one row even when nothing matches, so an unknown hash
// yields false rather than the no-rows error. Any count above zero gives true.
std::expected<bool, std::string> sha_exists(Db& db, std::string_view sha256) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<bool, std::string> {
    SQLite::Statement statement(connection, "SELECT COUNT(*) FROM files WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    if (!statement.executeStep()) {
      return std::unexpected(std::string("Query returned no rows"));
    }
    return statement.getColumn(0).getInt64() > 0;
  });
}

std::expected<void, std::string> insert_file(Db& db, std::string_view sha256, std::string_view path,
                                             std::string_view filename, std::string_view status) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // When the insert would break a uniqueness constraint of the table, SQLite skips it and the
    // call still succeeds, so the existing row and its status are left unchanged.
    SQLite::Statement statement(
        connection,
        "INSERT OR IGNORE INTO files (sha256, path, filename, status) VALUES (?1, ?2, ?3, ?4)");
    bind_text(statement, 1, sha256);
    bind_text(statement, 2, path);
    bind_text(statement, 3, filename);
    bind_text(statement, 4, status);
    statement.exec();
    return {};
  });
}

std::expected<std::vector<FileRow>, std::string> due_files(Db& db) {
  return with_db(db, [&](SQLite::Database& connection) {
    // A NULL next_retry_at makes a queued row due at once. Otherwise both sides are datetime()
    // text of the same form, so a row scheduled "+30 seconds" stays out until datetime('now')
    // reaches it. The oldest rows come first.
    SQLite::Statement statement(
        connection,
        fmt::format("SELECT {} FROM files WHERE status = 'queued' AND (next_retry_at IS NULL OR "
                    "next_retry_at <= datetime('now')) ORDER BY created_at ASC",
                    FILE_COLUMNS));
    // Passed 0 here; list_files passes the number of parameters it bound.
    return collect_file_rows(statement, 0);
  });
}

std::expected<void, std::string> set_status(Db& db, std::string_view sha256,
                                            std::string_view status) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // Only status and updated_at change; attempts, error and next_retry_at keep their values.
    SQLite::Statement statement(
        connection, "UPDATE files SET status = ?2, updated_at = datetime('now') WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    bind_text(statement, 2, status);
    statement.exec();
    return {};
  });
}

std::expected<void, std::string> mark_failed(Db& db, std::string_view sha256,
                                             std::string_view error, std::string_view error_code) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // attempts is kept, so the row still shows how many retries came before the failure. Clearing
    // next_retry_at leaves no pending retry time on a failed row.
    SQLite::Statement statement(
        connection,
        "UPDATE files SET status = 'failed', error = ?2, error_code = ?3, next_retry_at = NULL, "
        "updated_at = datetime('now') WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    bind_text(statement, 2, error);
    bind_text(statement, 3, error_code);
    statement.exec();
    return {};
  });
}

std::expected<void, std::string> schedule_retry(Db& db, std::string_view sha256,
                                                std::uint64_t delay_seconds, std::string_view error,
                                                std::string_view error_code) {
  // SQLite adds the delay to its own clock, so the stored time has the same
  // form as every other time it writes and compares as text.
  const std::string modifier = fmt::format("+{} seconds", delay_seconds);
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // attempts grows by one on each call, while the row goes back to 'queued' carrying the error
    // that caused the retry.
    SQLite::Statement statement(
        connection,
        "UPDATE files SET status = 'queued', attempts = attempts + 1, error = ?2, error_code = ?3, "
        "next_retry_at = datetime('now', ?4), updated_at = datetime('now') WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    bind_text(statement, 2, error);
    bind_text(statement, 3, error_code);
    // For delay_seconds 90 the modifier is "+90 seconds", so next_retry_at becomes datetime('now',
    // '+90 seconds') and due_files skips the row until then.
    bind_text(statement, 4, modifier);
    statement.exec();
    return {};
  });
}

std::expected<void, std::string> mark_uploaded(Db& db, std::string_view sha256,
                                               std::string_view job_id) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // The retry count and error columns are reset, so errors from before the upload do not stay on
    // the row.
    SQLite::Statement statement(
        connection,
        "UPDATE files SET status = 'uploaded', job_id = ?2, error = NULL, error_code = NULL, "
        "attempts = 0, next_retry_at = NULL, updated_at = datetime('now') WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    bind_text(statement, 2, job_id);
    statement.exec();
    return {};
  });
}

std::expected<std::vector<std::string>, std::string> in_flight_job_ids(Db& db) {
  return with_db(db, [&](SQLite::Database& connection) {
    // A finished job whose batch_name is still NULL has not had its details
    // written yet, so it is followed until they are.
    SQLite::Statement statement(
        connection,
        fmt::format("SELECT job_id FROM files WHERE job_id IS NOT NULL AND (status NOT IN ({}) OR "
                    "(status IN ({}) AND batch_name IS NULL))",
                    TERMINAL_STATUSES, DONE_STATUSES));
    return collect_strings(statement, 0);
  });
}

std::expected<void, std::string> mark_job_failed(Db& db, std::string_view job_id,
                                                 std::string_view error,
                                                 std::string_view error_code) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // Rows of the job that already hold a terminal status keep it; a 'duplicate' row, for example,
    // is not turned into 'failed'.
    SQLite::Statement statement(
        connection,
        fmt::format("UPDATE files SET status = 'failed', error = ?2, error_code = ?3, "
                    "next_retry_at = NULL, updated_at = datetime('now') WHERE job_id = ?1 AND "
                    "status NOT IN ({})",
                    TERMINAL_STATUSES));
    bind_text(statement, 1, job_id);
    bind_text(statement, 2, error);
    bind_text(statement, 3, error_code);
    statement.exec();
    return {};
  });
}

std::expected<std::optional<std::string>, std::string> first_job_status(
    SQLite::Database& connection, std::string_view job_id) {
  // There is no ORDER BY, so when the job has several rows the status comes from whichever row
  // SQLite steps to first.
  SQLite::Statement select(connection, "SELECT status FROM files WHERE job_id = ?1");
  bind_text(select, 1, job_id);
  // No row is a success carrying none, kept apart from a read error, which is passed on at the
  // next check.
  if (!select.executeStep()) return std::nullopt;
  auto text = read_text_column(select, 0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::string>, std::string> update_from_job(Db& db,
                                                                      std::string_view job_id,
                                                                      std::string_view status,
                                                                      const JobValues& values) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  // The read and the write share one holding of the lock so that no other
  // statement of the program comes between them.
  return with_db(db, [&](SQLite::Database& connection) -> Result {
    auto previous = first_job_status(connection, job_id);
    // A failed read returns its error, and no row returns none; in both cases the UPDATE is never
    // run.
    if (!previous || !*previous) return previous;
    SQLite::Statement update(
        connection,
        "UPDATE files SET status = ?2, sample_name = ?3, sample_type = ?4, qc_passed = ?5, "
        "lims_order_id = ?6, batch_name = ?7, batch_row = ?8, vial = ?9, "
        "injection_started_at = ?10, injection_ended_at = ?11, error = ?12, error_code = ?13, "
        "results = ?14, updated_at = datetime('now') WHERE job_id = ?1");
    // The binds follow the placeholder numbers in the SQL. An absent value binds NULL, so a
    // JobValues with nothing set clears all twelve columns.
    bind_text(update, 1, job_id);
    bind_text(update, 2, status);
    bind_optional_text(update, 3, values.sample_name);
    bind_optional_text(update, 4, values.sample_type);
    // The flag binder stores qc_passed as integer 1 or 0.
    bind_optional_flag(update, 5, values.qc_passed);
    bind_optional_integer(update, 6, values.lims_order_id);
    bind_optional_text(update, 7, values.batch_name);
    bind_optional_integer(update, 8, values.batch_row);
    bind_optional_text(update, 9, values.vial);
    bind_optional_text(update, 10, values.injection_started_at);
    bind_optional_text(update, 11, values.injection_ended_at);
    bind_optional_text(update, 12, values.error);
    bind_optional_text(update, 13, values.error_code);
    bind_optional_text(update, 14, values.results);
    update.exec();
    // The status read before the write is returned, so the caller can compare it with the status
    // just written.
    return previous;
  });
}

}  // namespace nimbrel
