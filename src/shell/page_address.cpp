#include "shell/page_address.h"

#include <fmt/format.h>

namespace nimbrel {

bool is_page_file_address(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

bool is_page_document_address(std::string_view uri) {
  if (!is_page_file_address(uri)) return false;
  std::string_view path = uri.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  for (std::string_view document : kPageDocumentPaths) {
    if (path == document) return true;
  }
  return false;
}

std::vector<std::string> page_document_patterns() {
  // A pattern matches the path exactly unless it ends in a wildcard; the
  // query and fragment forms are listed for engines that match them too.
  std::vector<std::string> patterns;
  for (std::string_view document : kPageDocumentPaths) {
    for (std::string_view rest : {"", "?*", "#*"}) {
      patterns.push_back(fmt::format("{}{}{}", kPageOrigin, document, rest));
    }
  }
  return patterns;
}

}  // namespace nimbrel
