#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace nimbrel::log {

// Placeholder output until the file facility lands: standard output only.
void write(Level level, std::string_view target, std::string_view message) {
  static std::mutex mutex;
  static constexpr std::string_view names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::lock_guard lock(mutex);
  fmt::print(stdout, "[{}][{}] {}\n", target, names[static_cast<int>(level)], message);
  std::fflush(stdout);
}

}  // namespace nimbrel::log
