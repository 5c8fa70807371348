/*
 * Returns a dialog's path unchanged when it is valid UTF-8, otherwise an error text showing the
 * path lossily decoded.
 */
#include "shell/chosen_path.h"

#include <utility>

#include <fmt/format.h>

#include "core/utf8.h"

namespace nimbrel {

std::expected<std::string, std::string> path_for_page(std::string path) {
  if (is_valid_utf8(path)) return path;
  return std::unexpected(fmt::format(
      "The path {} is not valid UTF-8, so Nimbrel cannot use it; rename it or choose another",
      lossy_utf8(path)));
}

}  // namespace nimbrel
