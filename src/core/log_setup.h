#pragma once
// What the shell calls to set logging up: the stdout + file facility at
// start-up, the debug flag that the setup hook copies from the settings,
// and the pruning of old log files. Main thread, except log_file_filter
// (any thread).

#include <expected>
#include <filesystem>
#include <string>

#include "core/log.h"

namespace nimbrel {

class App;

// Installs the process's facility: standard output plus "nimbrel.log" in
// log_dir (created with every missing parent). On failure nothing changes and
// the text says which of the two could not be done; the shell then exits
// with status 101.
std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir);

// Sets DEBUG_LOGGING, the process-wide flag that lets records into the log
// file. It is true from process start, so the start line always reaches the
// file; the setup hook copies the debug_logging setting into it once.
void set_debug_logging(bool on);

// The log file's filter: the value of DEBUG_LOGGING. It looks at nothing of
// the record.
bool log_file_filter(const log::Record& record);

// Deletes every regular file of the log directory (whatever its name, the
// current "nimbrel.log" included) last modified more than 7 days ago. Not
// recursive; every error is ignored. When the open log file was among them,
// the process's log facility starts a new one.
void prune_logs(const App& app);

// prune_logs on one directory with a given "now"; a file is deleted when its
// modification time is strictly earlier than now - 604,800 s.
void prune_log_dir(const std::filesystem::path& dir, std::filesystem::file_time_type now);

}  // namespace nimbrel
