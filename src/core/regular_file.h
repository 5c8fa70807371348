#pragma once
// Reading a recorded result file whole, trusting nothing about what lies at
// its name now. Functions only, safe on any thread.

#include <expected>
#include <string>
#include <vector>

namespace nimbrel {

// Reads the whole regular file `name` (relative to the directory dir_fd, or
// a path with AT_FDCWD) into memory. Anything but a regular file is refused,
// judged on the opened handle, and a symbolic link in the final component is
// never followed: a name swapped after it was recorded cannot make the
// caller block on a pipe or read a device without end. The error is the
// system's text, or "not a regular file".
std::expected<std::vector<unsigned char>, std::string> read_whole_file_at(int dir_fd,
                                                                          const char* name);

}  // namespace nimbrel
