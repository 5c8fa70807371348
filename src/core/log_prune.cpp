#include <chrono>
#include <system_error>

#include "core/app.h"
#include "core/log_facility.h"
#include "core/log_setup.h"

namespace nimbrel {
namespace {

constexpr std::chrono::seconds kPruneAge{604'800};  // 7 days

}  // namespace

void prune_log_dir(const std::filesystem::path& dir, std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  if (now - fs::file_time_type::min() < kPruneAge) return;  // no representable cut-off
  const auto cutoff = now - kPruneAge;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // symlink_status: a link is not a regular file, even when it points at
    // one, and deleting it would not free what it points at.
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular || entry_ec) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec || !(modified < cutoff)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

void prune_logs(const App& app) {
  // The resolved path, not App::log_dir(): pruning must not create the
  // directory, and a missing one simply has nothing to prune.
  const auto& dir = app.paths().log_dir;
  if (dir.empty()) return;
  prune_log_dir(dir, std::filesystem::file_time_type::clock::now());
  // A week-old "nimbrel.log" is deleted like any other old file while the
  // facility holds it open; without a new file the start line and
  // everything after it would go into the deleted one.
  log::reopen_deleted_log_file();
}

}  // namespace nimbrel
