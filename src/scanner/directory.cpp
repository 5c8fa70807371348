#include "scanner/directory.h"

#include <cerrno>
#include <cstring>

namespace nimbrel {

std::optional<Directory> Directory::open(const std::string& path) {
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
