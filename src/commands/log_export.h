#pragma once
// Exporting the log files as one ZIP archive for support: every regular file
// of the log directory under its bare name. GUI thread.

#include <expected>
#include <string>

#include "commands/dispatcher.h"
#include "commands/log_archive.h"

namespace nimbrel {

// Writes the archive at dest, replacing what is there; a destination that
// is one of the program's own files (a log file, the database, the
// settings; a link to one included) is refused before anything is written.
// When no file could be taken the file this export wrote is removed again
// (never another file or a link put at its path since) and the error is
// "No logs to export yet.".
std::expected<void, std::string> zip_logs(const App& app, const std::string& dest);

CommandResult export_logs(App& app, std::string dest);

}  // namespace nimbrel
