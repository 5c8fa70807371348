#pragma once
// Opening the file an export writes to: the path a save dialog returned.
// Functions only, any thread.

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string>

#include "core/file_descriptor.h"
#include "core/paths.h"

namespace nimbrel {

// A further reason to refuse a file that already exists at the destination,
// judged on the status of the file that was opened (links followed); the
// display text when refused.
using DestinationCheck = std::function<std::expected<void, std::string>(const struct stat&)>;

// Opens path for writing: created when missing, else emptied. Only a
// regular file is written to. The commands that export run on the GUI
// thread, so nothing here may wait: a FIFO would block the open until a
// reader came, a device could do anything.
//
// The chosen folder may be shared, so whatever lies at the path may change
// at any moment; nothing is decided on a look at the name that a later open
// could contradict:
//  - a file that exists is first opened without any access (O_PATH, which
//    neither waits on a FIFO nor wakes a device), judged by what that
//    descriptor is, by its kind and by `check`, and only then reopened for
//    writing through that same descriptor, so the file judged is the file
//    written; it is emptied after that;
//  - a missing file is created exclusively: a name that appeared in the
//    meantime, a link included, is never followed, and the look starts
//    again (a bounded number of times).
// Errors: "{path} is not a regular file; choose another file" for anything
// but a regular file or a directory; "{path} is a link to a file that does
// not exist; choose another file"; "{path} changed while Nimbrel was opening
// it; choose another file" when it kept changing; check's text; the
// system's "{} (os error {})" text for the rest ("Is a directory (os error
// 21)", a missing folder, no permission).
std::expected<FileDescriptor, std::string> open_export_destination(
    const std::string& path, const DestinationCheck& check = {});

// Refuses a destination that is one of the program's own files, whatever
// name or link leads to it: an export written into one would destroy it.
//  - any file of the log directory: "{path} is a log file of Nimbrel;
//    choose another file" (the log facility would also go on writing into
//    what came of it);
//  - the database or one of the SQLite files beside it (-wal, -shm,
//    -journal): "{path} is the database of Nimbrel; choose another file";
//  - the settings file: "{path} is the settings file of Nimbrel; choose
//    another file".
// A directory that is unknown (empty) protects nothing.
DestinationCheck not_a_program_file(const AppPaths& paths, const std::string& path);

}  // namespace nimbrel
