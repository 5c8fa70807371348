/*
 * Builds and runs the queries behind the window's file list and file commands. Listing composes
 * its SQL text from fixed fragments chosen by the status filter and batch choice, then binds the
 * search text, its LIKE pattern and the batch name. The batch list pairs the distinct batch names
 * with whether any batchless rows exist, using the same NULL-or-empty rule that list_files applies
 * for "none". The other calls requeue, bulk-queue or delete rows. Each call runs its statements
 * inside one with_db call.
 */
#include "store/window_queries.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "store/pipeline_queries.h"
#include "store/statement_binding.h"

namespace nimbrel {
namespace {

// Only these fixed fragments are written into the statement text; the
// window's own texts (search, batch name) reach SQLite as bound parameters.
std::string status_condition(std::string_view filter) {
  if (filter == "in_progress") return fmt::format("AND status IN ({})", IN_PROGRESS_STATUSES);
  if (filter == "done") return fmt::format("AND status IN ({})", DONE_STATUSES);
  if (filter == "failed") return "AND status = 'failed'";
  // Any other filter adds no status condition, so every status is listed.
  return "";
}

}  // namespace

nlohmann::ordered_json batch_list_json(const BatchList& list) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["batches"] = list.batches;
  json["has_batchless"] = list.has_batchless;
  return json;
}

namespace {

bool names_a_batch(std::string_view batch) {
  // An empty string or "all" adds no batch condition, and "none" picks batchless rows; only other
  // values bind ?3.
  return !batch.empty() && batch != "all" && batch != "none";
}

}  // namespace

std::string list_files_statement(std::string_view filter, std::string_view batch) {
  const std::string_view batch_condition =
      batch == "none" ? "AND (batch_name IS NULL OR batch_name = '')"
                      : (names_a_batch(batch) ? "AND batch_name = ?3" : "");
  // For filter "failed" and batch "B7" the text reads "... AND status = 'failed' AND batch_name =
  // ?3 ORDER BY created_at DESC LIMIT 200". With an empty search, ?1 = '' is true for every row.
  return fmt::format(
      "SELECT {} FROM files WHERE (?1 = '' OR filename LIKE ?2 OR sample_name LIKE ?2) {} {} "
      "ORDER BY created_at DESC LIMIT {}",
      FILE_COLUMNS, status_condition(filter), batch_condition, FILE_LIST_LIMIT);
}

std::expected<std::vector<FileRow>, std::string> list_files(Db& db, std::string_view filter,
                                                            std::string_view search,
                                                            std::string_view batch) {
  const bool named_batch = names_a_batch(batch);
  const std::string sql = list_files_statement(filter, batch);
  // % and _ typed into the search are left as LIKE wildcards on purpose; the
  // text itself only ever reaches SQLite as a bound parameter.
  const std::string pattern = fmt::format("%{}%", search);
  return with_db(db, [&](SQLite::Database& connection) {
    SQLite::Statement statement(connection, sql);
    bind_text(statement, 1, search);
    bind_text(statement, 2, pattern);
    // The count passed on is 2, or 3 when ?3 is in the statement text.
    int bound = 2;
    if (named_batch) {
      bind_text(statement, 3, batch);
      bound = 3;
    }
    return collect_file_rows(statement, bound);
  });
}

std::expected<BatchList, std::string> list_batches(Db& db) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<BatchList, std::string> {
    BatchList list;
    {
      SQLite::Statement names(connection,
                              "SELECT DISTINCT batch_name FROM files WHERE batch_name IS NOT NULL "
                              "AND batch_name <> '' ORDER BY batch_name DESC");
      auto batches = collect_strings(names);
      if (!batches) return std::unexpected(batches.error());
      list.batches = std::move(*batches);
    }
    SQLite::Statement batchless(
        connection, "SELECT EXISTS(SELECT 1 FROM files WHERE batch_name IS NULL OR batch_name = '')");
    auto exists = query_exists(batchless);
    if (!exists) return std::unexpected(exists.error());
    list.has_batchless = *exists;
    return list;
  });
}

std::expected<void, std::string> queue_detected(Db& db) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // Moves every 'detected' row at once and leaves all other rows as they were.
    connection.exec(
        "UPDATE files SET status = 'queued', updated_at = datetime('now') WHERE status = "
        "'detected'");
    return {};
  });
}

std::expected<void, std::string> requeue_file(Db& db, std::string_view sha256) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // Clearing next_retry_at makes the row due at once under due_files' rule, and the reset
    // attempts restart its retry count; job_id and the job columns are kept.
    SQLite::Statement statement(
        connection,
        "UPDATE files SET status = 'queued', attempts = 0, next_retry_at = NULL, error = NULL, "
        "error_code = NULL, updated_at = datetime('now') WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    statement.exec();
    return {};
  });
}

std::expected<void, std::string> delete_file(Db& db, std::string_view sha256) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    SQLite::Statement statement(connection, "DELETE FROM files WHERE sha256 = ?1");
    bind_text(statement, 1, sha256);
    statement.exec();
    return {};
  });
}

std::expected<void, std::string> delete_all_files(Db& db) {
  return with_db(db, [&](SQLite::Database& connection) -> std::expected<void, std::string> {
    // Removes every row of the table, with no condition.
    connection.exec("DELETE FROM files");
    return {};
  });
}

}  // namespace nimbrel
