#include "scanner/scan_session.h"

#include <algorithm>

namespace nimbrel {

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    key.push_back('/');
    i = 1;
  } else if (path == "." || path.starts_with("./")) {
    // A leading "." is part of the path's meaning (relative to here) and is
    // kept; inside the path it says nothing and is dropped.
    key.push_back('.');
    i = 1;
  }
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(part);
  }
  return key;
}

std::string child_key(std::string_view folder_key, std::string_view name) {
  std::string key;
  key.reserve(folder_key.size() + 1 + name.size());
  key.append(folder_key);
  if (!key.empty() && key.back() != '/') key.push_back('/');
  key.append(name);
  return key;
}

}  // namespace nimbrel
