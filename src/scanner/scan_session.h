#pragma once
// What the scanner remembers between its passes. Owned and touched by the
// scanner thread alone; never written to disk.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "scanner/path_set.h"

namespace nimbrel {

// Every table is keyed by path_key() of the path, so two spellings of the
// same path ("/data/", "/data", "/data//./") are one key.
struct ScanSession {
  // Size of each candidate file at the latest pass that listed it.
  std::unordered_map<std::string, std::uint64_t> sizes;
  // Files read, hashed and then recorded or found to be duplicates in this
  // session; never looked at again. A file the database failed on is not
  // among them, so a later pass offers it again. Asked about every listed
  // entry in every pass, hence its own structure.
  PathSet processed;
  // Folders seen in this session.
  std::unordered_set<std::string> watched;
  // Matching names present in a folder when it was first seen.
  std::unordered_set<std::string> backlog;

  void clear() {
    sizes.clear();
    processed.clear();
    watched.clear();
    backlog.clear();
  }
};

// The key of a path: its components, with repeated separators, "." inside
// the path and a trailing separator dropped. Only the spelling is compared;
// the file system is not asked (a symbolic link and its target stay two
// keys).
std::string path_key(std::string_view path);

// The key of name (one directory entry) inside the folder whose key is
// folder_key.
std::string child_key(std::string_view folder_key, std::string_view name);

}  // namespace nimbrel
