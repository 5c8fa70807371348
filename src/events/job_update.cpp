#include "events/job_update.h"

#include <expected>
#include <utility>

#include "core/app.h"
#include "core/log.h"
#include "events/notification_text.h"
#include "platform/notifier.h"
#include "store/job_status_update.h"
#include "store/pipeline_queries.h"

namespace nimbrel {
namespace {

constexpr std::string_view kTarget = log::target::kEvents;

// A finished job that names no batch gets the empty text rather than NULL:
// reconciliation keeps asking about finished rows whose batch name is NULL,
// and the empty text tells it the details have arrived.
std::optional<std::string> batch_name_for(const std::optional<std::string>& from_job,
                                          std::string_view file_status) {
  if (from_job) return from_job;
  if (is_end_status(file_status)) return std::string();
  return std::nullopt;
}

JobValues values_of(const Job& job, std::string_view file_status) {
  JobValues values;
  values.sample_name = job.sample_name;
  values.sample_type = job.type;
  values.qc_passed = job.qc_passed;
  values.lims_order_id = job.lims_order_id;
  values.batch_name = batch_name_for(job.batch_name, file_status);
  values.batch_row = job.batch_row;
  values.vial = job.vial;
  values.injection_started_at = job.injection_started_at;
  values.injection_ended_at = job.injection_ended_at;
  values.error = job.error;
  values.error_code = job.error_code;
  values.results = job.results;
  return values;
}

}  // namespace

std::string map_hub_status(std::string_view hub_status) {
  if (hub_status == "filled") return "submitted_lims";
  if (hub_status == "filling") return "submitting_lims";
  if (hub_status == "received") return "uploaded";
  if (hub_status == "skipped_lims") return "done_no_lims";
  return std::string(hub_status);
}

bool is_end_status(std::string_view file_status) {
  return file_status == "failed" || file_status == "done_no_lims" ||
         file_status == "submitted_lims";
}

void apply_job_update(const App& app, std::string_view job_id, std::string_view status,
                      const std::optional<Job>& job) {
  // A job carries its own, later status; the event's status is only logged.
  const std::string file_status = map_hub_status(job ? std::string_view(job->status) : status);
  const auto db = app.db();
  if (!db) return;

  const auto previous =
      job ? update_from_job(*db, job_id, file_status, values_of(*job, file_status))
          : update_status_only(*db, job_id, file_status, batch_name_for(std::nullopt, file_status));
  if (!previous || !*previous) return;

  (void)app.emit(kFilesChanged);
  if (**previous == file_status) return;
  log::info(kTarget, "job {}: {} -> {}", job_id, **previous, file_status);

  // The status stored before this update decides, not anything remembered
  // here: a job already announced before a restart stays quiet after it.
  const auto text = notification_text(file_status, job ? &*job : nullptr);
  if (!text) return;
  if (Notifier* notifier = app.notifier()) {
    (void)notifier->show(text->title, text->body);
  }
}

}  // namespace nimbrel
