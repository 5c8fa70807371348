#pragma once
// An open directory listing (DIR*), closed when the owner goes. Used on one
// thread at a time (the scanner's, or a benchmark's).

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>

namespace nimbrel {

class Directory {
 public:
  // Opens the listing of path; none when the directory cannot be opened.
  static std::optional<Directory> open(const std::string& path);

  // The next entry, "." and ".." left out; null at the end of the listing or
  // at the first entry that cannot be read (a listing cannot resume after a
  // read error). The entry is valid until the next call.
  const dirent* next();

  // The handle of the open directory, for *at() calls relative to it.
  int fd() const { return ::dirfd(dir_.get()); }

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit Directory(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace nimbrel
