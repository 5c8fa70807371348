#pragma once
// The file the running program was started from, and whether it is still
// where it was. When that file is deleted or another one is renamed over it
// (a package manager's upgrade, a user copying a new build in place), the
// system's link to it reads "{path} (deleted)"; an update installed then
// would either land under that made-up name or replace a program that is no
// longer this one. Plain functions; any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel {

// The system's link to the running program's file.
inline constexpr const char* kRunningProgramLink = "/proc/self/exe";

struct RunningProgram {
  // Where it was started from, without the system's " (deleted)" mark.
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads a link to the running program's file (kRunningProgramLink, or a
// /proc/self/fd link to a file held open). Fails with the system's text when
// the link cannot be read.
std::expected<RunningProgram, std::string> running_program(const std::filesystem::path& link);

// Succeeds while program.path names the file the program was started from;
// otherwise fails with a text that names the path.
std::expected<void, std::string> still_in_place(const RunningProgram& program);

}  // namespace nimbrel
