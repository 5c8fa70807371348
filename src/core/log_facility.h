#pragma once
// The log facility: takes every record, applies the level caps, formats it
// once and offers it to its outputs: standard output (every record) and,
// when opened with a directory, the rotating log file (records its file
// filter lets through). Each output has its own lock, so lines of concurrent
// records never interleave. Any thread.
//
// The process has one current facility (set_log_facility); log::write sends
// to it. Tests build their own with an injected clock and standard-output
// writer instead of touching the process's.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/log_format.h"

namespace nimbrel::log {

// Receives one whole line (ending in "\n") for standard output.
using LineWriter = std::function<void(std::string_view line)>;
// Decides whether a record goes to the log file.
using FileFilter = std::function<bool(const Record& record)>;

// Writes the line to file descriptor 1 with one write call.
void write_to_stdout(std::string_view line);

struct LogOptions {
  Clock clock = [] { return std::chrono::system_clock::now(); };
  LineWriter stdout_writer = write_to_stdout;
  FileFilter file_filter;  // empty: the process-wide log_file_filter
};

class LogFacility {
 public:
  // Standard output only: what the process has before init_logging.
  explicit LogFacility(LogOptions options = {});
  ~LogFacility();
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  // Standard output plus dir/nimbrel.log. Creates the directory with every
  // missing parent; fails with a display text when it cannot be created or
  // the file cannot be opened.
  static std::expected<std::shared_ptr<LogFacility>, std::string> open(
      const std::filesystem::path& log_dir, LogOptions options = {});

  // Never fails and never throws: a record that cannot be written is lost.
  void write(Level level, std::string_view target, std::string_view message) noexcept;

  // Starts a new log file when the open one has been deleted (see
  // LogFile::reopen_if_deleted); nothing without a file output.
  void reopen_deleted_file() noexcept;

 private:
  struct Outputs;
  std::unique_ptr<Outputs> outputs_;
};

// Makes `facility` the process's current one (null: back to standard output
// only) and returns the one it replaces. Writers already inside the old one
// finish with it.
std::shared_ptr<LogFacility> set_log_facility(std::shared_ptr<LogFacility> facility);

// reopen_deleted_file() on the process's current facility.
void reopen_deleted_log_file();

}  // namespace nimbrel::log
