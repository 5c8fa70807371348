#pragma once
// Exporting the log files as one ZIP archive for support: every regular file
// of the log directory under its bare name. GUI thread.

#include <expected>
#include <string>

#include "commands/dispatcher.h"
#include "commands/log_archive.h"

namespace nimbrel {

// Writes the archive at dest, replacing what is there; a destination that
// is one of the files of the log directory (a link to one included) is
// refused before anything is written. When no file could be taken the
// destination is removed and the error is "No logs to export yet.".
std::expected<void, std::string> zip_logs(const App& app, const std::string& dest);

CommandResult export_logs(App& app, std::string dest);

}  // namespace nimbrel
