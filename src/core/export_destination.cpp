#include "core/export_destination.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/file_identity.h"
#include "core/os_error.h"

namespace nimbrel {
namespace {

std::expected<void, std::string> writable_kind(const std::string& path, const struct stat& info) {
  // A directory keeps the system's own text, as opening it would give.
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("{} is not a regular file; choose another file", path));
  }
  return {};
}

std::expected<void, std::string> acceptable(const std::string& path, const struct stat& info,
                                            const DestinationCheck& check) {
  if (auto kind = writable_kind(path, info); !kind) return kind;
  if (check) return check(info);
  return {};
}

}  // namespace

std::expected<FileDescriptor, std::string> open_export_destination(const std::string& path,
                                                                   const DestinationCheck& check) {
  // Any failure of stat but "exists" is left for open to report in its own
  // words.
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed) {
    if (auto refused = acceptable(path, before, check); !refused) {
      return std::unexpected(refused.error());
    }
  }

  // Without O_TRUNC: nothing is emptied before the handle has been judged.
  // O_NONBLOCK: a FIFO put at the path since it was looked at fails at once
  // (no reader) or is refused below, instead of holding the window; on the
  // regular file that is written to in the end it has no effect.
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!file) return std::unexpected(os_error_text(errno));
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return std::unexpected(os_error_text(errno));
  // A file that was not there a moment ago is a new one, not one the check
  // is about; only its kind can be wrong, after a swap in between.
  auto judged = existed ? acceptable(path, after, check) : writable_kind(path, after);
  if (!judged) return std::unexpected(judged.error());
  if (after.st_size != 0 && ::ftruncate(file.get(), 0) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return file;
}

DestinationCheck not_a_log_file(const std::filesystem::path& log_dir, const std::string& path) {
  if (log_dir.empty()) return {};
  return [log_dir, path](const struct stat& existing) -> std::expected<void, std::string> {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(log_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      struct stat info {};
      if (::stat(it->path().c_str(), &info) == 0 && same_file(info, existing)) {
        return std::unexpected(fmt::format("{} is a log file of Nimbrel; choose another file", path));
      }
    }
    return {};
  };
}

}  // namespace nimbrel
