/*
 * Builds error texts from errno values through std::system_category, optionally followed by the
 * number, as in "<message> (os error 28)".
 */
#include "core/os_error.h"

#include <system_error>

#include <fmt/format.h>

namespace nimbrel {

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", system_error_text(error_number), error_number);
}

}  // namespace nimbrel
