#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "core/file_descriptor.h"
#include "core/os_error.h"

namespace nimbrel {

std::expected<std::vector<unsigned char>, std::string> read_whole_file_at(int dir_fd,
                                                                          const char* name) {
  // O_NONBLOCK: opening a FIFO put in place of the file must not wait for a
  // writer; it has no effect on the regular files we read.
  FileDescriptor fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

  std::vector<unsigned char> content;
  try {
    // One byte beyond the current size, so a file that grew since is seen
    // to have more without a second allocation in the common case.
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
      if (filled == content.size()) content.resize(content.size() * 2);
      const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error_text(errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("file too large to read into memory"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("file too large to read into memory"));
  }
  return content;
}

}  // namespace nimbrel
