#include "store/job_status_update.h"

#include <utility>

#include <SQLiteCpp/Statement.h>

#include "store/pipeline_queries.h"
#include "store/statement_binding.h"

namespace nimbrel {

std::expected<std::optional<std::string>, std::string> update_status_only(
    Db& db, std::string_view job_id, std::string_view status,
    const std::optional<std::string>& batch_name) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  // The read and the write share one holding of the lock, as in
  // update_from_job: the status read is the one this write replaces.
  return with_db(db, [&](SQLite::Database& connection) -> Result {
    auto previous = first_job_status(connection, job_id);
    if (!previous || !*previous) return previous;
    SQLite::Statement update(connection,
                             "UPDATE files SET status = ?2, batch_name = CASE WHEN ?3 IS NULL "
                             "THEN batch_name ELSE COALESCE(batch_name, ?3) END, "
                             "updated_at = datetime('now') WHERE job_id = ?1");
    bind_text(update, 1, job_id);
    bind_text(update, 2, status);
    bind_optional_text(update, 3, batch_name);
    update.exec();
    return previous;
  });
}

}  // namespace nimbrel
