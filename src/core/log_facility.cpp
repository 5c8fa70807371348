/*
 * Backs the log functions with spdlog sinks. A LogFacility holds a clock, a file filter, a stdout
 * sink and, only once opened with a directory, a file sink. write checks the level caps, builds
 * one spdlog message whose logger name carries the target, and hands it to stdout and, when the
 * filter agrees, to the file. The current facility lives in a process-long atomic slot that
 * set_log_facility swaps and every write loads, so a swap cannot free a facility a writer is still
 * using.
 */
#include "core/log_facility.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/log_file.h"
#include "core/log_setup.h"
#include "core/paths.h"

namespace nimbrel::log {
namespace {

// Every Level has a case; the trailing return only serves a value cast from outside the enum.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// spdlog's critical has no Level of its own, so it folds into Error; off and any other value
// become Trace.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

std::string_view view(spdlog::string_view_t s) { return {s.data(), s.size()}; }

// The record's target travels in the message's logger name, so one set of
// sinks serves every target without a logger per target.
class LineFormatter final : public spdlog::formatter {
 public:
  // Both sinks use this formatter, so a record reads the same in each: time, target from the
  // logger name, level and text.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    format_line_to(std::back_inserter(dest), msg.time, view(msg.logger_name),
                   from_spdlog(msg.level), view(msg.payload));
  }
  // The formatter keeps no state, so a fresh one is an exact copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// base_sink holds the per-output mutex around sink_it_.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(LineWriter writer)
      : base_sink(std::make_unique<LineFormatter>()), writer_(std::move(writer)) {}

 protected:
  // The whole line goes to the writer in one call; base_sink's lock keeps lines from different
  // threads apart.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  LineWriter writer_;
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::unique_ptr<LogFile> file)
      : base_sink(std::make_unique<LineFormatter>()), file_(std::move(file)) {}

  // Under the output's own lock, so no line is written meanwhile.
  void reopen_if_deleted() {
    std::lock_guard lock(mutex_);
    file_->reopen_if_deleted();
  }

 protected:
  // Each line is written to the LogFile at once, so a crash loses at most the line being written.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_->write(std::string_view(line.data(), line.size()));
  }
  // Every line goes straight to the descriptor: nothing is buffered here.
  void flush_() override {}

 private:
  std::unique_ptr<LogFile> file_;
};

// Never destroyed: worker threads may still log while the process exits,
// after static destructors have run.
std::atomic<std::shared_ptr<LogFacility>>& current_slot() {
  // Starts with a facility that has no file sink, so records written before set_log_facility still
  // reach stdout.
  static auto* slot =
      new std::atomic<std::shared_ptr<LogFacility>>(std::make_shared<LogFacility>());
  return *slot;
}

}  // namespace

// write may take only part of the line, hence the loop; EINTR retries, while an error or a
// zero-byte write drops the rest of the line without a report.
void write_to_stdout(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct LogFacility::Outputs {
  Clock clock;
  FileFilter file_filter;
  std::unique_ptr<StdoutSink> stdout_sink;
  std::unique_ptr<FileSink> file_sink;  // null until opened with a directory
};

// Without a given filter, the file output follows log_file_filter, the debug-logging switch.
LogFacility::LogFacility(LogOptions options) : outputs_(std::make_unique<Outputs>()) {
  outputs_->clock = std::move(options.clock);
  outputs_->file_filter = options.file_filter
                              ? std::move(options.file_filter)
                              : FileFilter([](const Record& r) { return log_file_filter(r); });
  outputs_->stdout_sink = std::make_unique<StdoutSink>(std::move(options.stdout_writer));
}

LogFacility::~LogFacility() = default;

// The directory and the file are made before the facility exists, so a failure returns only an
// error and leaves the current facility untouched.
std::expected<std::shared_ptr<LogFacility>, std::string> LogFacility::open(
    const std::filesystem::path& log_dir, LogOptions options) {
  if (auto dir = ensure_dir(log_dir); !dir) {
    return std::unexpected(
        fmt::format("cannot create the log directory {}: {}", log_dir.string(), dir.error()));
  }
  auto file = LogFile::open(log_dir, options.clock);
  if (!file) return std::unexpected(file.error());
  auto facility = std::make_shared<LogFacility>(std::move(options));
  facility->outputs_->file_sink = std::make_unique<FileSink>(std::move(*file));
  return facility;
}

// Caps are checked first, so Debug from curl::http2 costs no formatting, while Debug from
// nimbrel_lib::scanner goes on.
void LogFacility::write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!passes_level_caps(level, target)) return;
  try {
    // One time stamp for both outputs: the record is the same line in each.
    const spdlog::details::log_msg msg(outputs_->clock(), spdlog::source_loc{}, target,
                                       to_spdlog(level), message);
    outputs_->stdout_sink->log(msg);
    // The file sink sees a record only when one was opened and file_filter accepts it.
    if (outputs_->file_sink && outputs_->file_filter(Record{level, target, message})) {
      outputs_->file_sink->log(msg);
    }
  } catch (...) {
    // Out of memory while formatting, or a writer that threw: the record is
    // lost, the caller carries on.
  }
}

void LogFacility::reopen_deleted_file() noexcept {
  if (outputs_->file_sink) outputs_->file_sink->reopen_if_deleted();
}

// Null becomes a fresh stdout-only facility, so the slot is never empty; the previous facility
// goes back to the caller.
std::shared_ptr<LogFacility> set_log_facility(std::shared_ptr<LogFacility> facility) {
  if (!facility) facility = std::make_shared<LogFacility>();
  return current_slot().exchange(std::move(facility));
}

void write(Level level, std::string_view target, std::string_view message) {
  // The loaded shared_ptr keeps this facility alive for the whole call, even if another thread
  // swaps the slot meanwhile.
  const auto facility = current_slot().load();
  facility->write(level, target, message);
}

void reopen_deleted_log_file() { current_slot().load()->reopen_deleted_file(); }

}  // namespace nimbrel::log
