#pragma once
// The 200 recorded samples the memory benchmark shows: a lab's last ten
// sequences of twenty injections, each with the analyte table the hub
// calculated (about 2 KB of results per row), every fifth a control sample
// with QC limits, a few failed. Every row is finished (submitted to the
// LIMS, done without LIMS, or failed) and carries its batch, so the event
// stream finds nothing to reconcile and the list is what an idle lab PC
// shows at the end of a day.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::bench {

inline constexpr int kSampleRows = 200;

struct SampleRow {
  std::string sha256;
  std::string path;
  std::string filename;
  std::string job_id;
  // The hub's job as the event stream sends it ("status" among its members).
  nlohmann::json job;
};

// The rows, oldest first. `revision` changes the measured values (and only
// them) so that a row re-sent with another revision is a real change of
// what the window shows, the same size as before.
std::vector<SampleRow> sample_rows(int revision = 0);

// One row's job at another revision.
nlohmann::json sample_job(int index, int revision);

}  // namespace nimbrel::bench
