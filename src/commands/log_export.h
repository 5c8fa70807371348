#pragma once
// Exporting the log files as one ZIP archive for support: every regular file
// of the log directory under its bare name. GUI thread.

#include <cstdint>
#include <expected>
#include <string>

#include "commands/dispatcher.h"

namespace nimbrel {

// The archive is written without ZIP64, whose records older readers and
// the lab's tools may not understand; a file this large cannot be exported.
inline constexpr std::uint64_t kZipFileLimit = std::uint64_t{1} << 32;

// Writes the archive at dest, replacing what is there. When no file could be
// taken the destination is removed and the error is "No logs to export yet.".
std::expected<void, std::string> zip_logs(const App& app, const std::string& dest);

CommandResult export_logs(App& app, std::string dest);

}  // namespace nimbrel
