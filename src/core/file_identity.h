#pragma once
// Telling one file from another by what the file system says of it, not by
// its name: a link, a second name or a rename still leads to the same file.
// Plain function; any thread.

#include <sys/stat.h>

namespace nimbrel {

// Whether two statuses describe the same file: the same device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace nimbrel
