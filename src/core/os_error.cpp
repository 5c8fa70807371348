#include "core/os_error.h"

#include <system_error>

#include <fmt/format.h>

namespace nimbrel {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number),
                     error_number);
}

}  // namespace nimbrel
