#include "scanner/directory.h"

#include <cerrno>
#include <cstring>

namespace nimbrel {

std::optional<Directory> Directory::open(const std::string& path) {
  // A folder text may hold a NUL (JSON allows "\u0000"); the C call would
  // stop there and list another folder, so such a path cannot be listed.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  return Directory(dir);
}

const dirent* Directory::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) return nullptr;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return entry;
  }
}

}  // namespace nimbrel
