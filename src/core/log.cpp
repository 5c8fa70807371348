#include "core/log.h"

#include <atomic>

#include "core/log_facility.h"
#include "core/log_setup.h"

namespace nimbrel {
namespace {

// True at start so that everything before the setup hook reads the settings
// (the start line above all) reaches the log file. Written once by the main
// thread, read by every writer; nothing else is ordered by it, so relaxed.
std::atomic<bool> DEBUG_LOGGING{true};

}  // namespace

namespace log {

bool is_capped_target(std::string_view target) {
  for (std::string_view prefix : kCappedTargets) {
    if (!target.starts_with(prefix)) continue;
    const std::string_view rest = target.substr(prefix.size());
    if (rest.empty() || rest.starts_with("::")) return true;
  }
  return false;
}

bool passes_level_caps(Level level, std::string_view target) {
  return level <= Level::Info || !is_capped_target(target);
}

}  // namespace log

std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir) {
  auto facility = log::LogFacility::open(log_dir);
  if (!facility) return std::unexpected(facility.error());
  log::set_log_facility(std::move(*facility));
  return {};
}

void set_debug_logging(bool on) { DEBUG_LOGGING.store(on, std::memory_order_relaxed); }

bool log_file_filter(const log::Record& /*record*/) {
  return DEBUG_LOGGING.load(std::memory_order_relaxed);
}

}  // namespace nimbrel
