/*
 * Reads the in-flight job ids from the database and fetches each job from the hub in turn,
 * returning as soon as the worker is asked to stop. A 2xx reply with a readable job goes to
 * apply_job_update with the hub's own status. A 404 marks the rows failed and tells the window.
 */
#include "events/reconcile.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "events/attempt_client.h"
#include "events/job_update.h"
#include "hub/http.h"
#include "hub/records.h"
#include "store/pipeline_queries.h"

namespace nimbrel {
namespace {

constexpr std::string_view kTarget = log::target::kEvents;

}  // namespace

void reconcile_jobs(const App& app, AttemptClient& client, std::string_view hub_base,
                    std::string_view token) {
  const auto db = app.db();
  // There is no database yet, so there is nothing to reconcile.
  if (!db) return;
  const auto job_ids = in_flight_job_ids(*db);
  if (!job_ids || job_ids->empty()) return;
  log::debug(kTarget, "reconcile: {} in-flight job(s)", job_ids->size());

  for (const std::string& job_id : *job_ids) {
    if (client.stop_requested()) return;
    // The id stays one path segment whatever characters the hub chose.
    const auto reply =
        client.get(fmt::format("{}/jobs/{}", hub_base, escape_path_segment(job_id)), token);
    if (!reply) continue;
    if (reply->status >= 200 && reply->status <= 299) {
      // A 2xx status with a failed transfer may have a cut-off body, so the job is skipped.
      if (reply->result != CURLE_OK) continue;
      const auto job = read_job(reply->body);
      if (!job) continue;
      apply_job_update(app, job_id, job->status, *job);
    } else if (reply->status == 404) {
      // Statuses other than 2xx and 404 fall through and are asked about again next round.
      log::warn(kTarget, "reconcile: job {} unknown to the hub, marking failed", job_id);
      (void)mark_job_failed(*db, job_id, kUnknownJobError, kUnknownJobCode);
      (void)app.emit(kFilesChanged);
    }
  }
}

}  // namespace nimbrel
