#pragma once
// Writing a whole buffer to a descriptor. Any thread.

#include <expected>
#include <string_view>

namespace nimbrel {

// Writes every byte of `bytes` to fd, going on after short writes and
// interrupted calls. On failure, the errno of the write that failed; what
// was written before it stays written.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace nimbrel
