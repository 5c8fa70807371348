#pragma once
// Opening the file an export writes to: the path a save dialog returned.
// Functions only, any thread.

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string>

#include "core/file_descriptor.h"

namespace nimbrel {

// A further reason to refuse a file that already exists at the destination,
// judged on its status (links followed); the display text when refused.
using DestinationCheck = std::function<std::expected<void, std::string>(const struct stat&)>;

// Opens path for writing: created when missing, else emptied. Only a
// regular file is written to. The commands that export run on the GUI
// thread, so nothing here may wait: a FIFO would block the open until a
// reader came, a device could do anything. What lies at the path is judged
// before it is opened (a FIFO is refused without ever being opened) and
// again on the open handle, and an existing file is emptied only after
// both; `check` is asked at both points for an existing file, never for one
// this call created.
// Errors: "{path} is not a regular file; choose another file" for anything
// but a regular file or a directory, the system's "{} (os error {})" text
// for the rest ("Is a directory (os error 21)", a missing folder, no
// permission), or check's text.
std::expected<FileDescriptor, std::string> open_export_destination(
    const std::string& path, const DestinationCheck& check = {});

}  // namespace nimbrel
