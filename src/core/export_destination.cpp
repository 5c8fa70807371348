#include "core/export_destination.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/file_identity.h"
#include "core/os_error.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// How often the look starts again when the path changes between looking and
// creating. Only someone changing the path on purpose, over and over, makes
// it run out.
constexpr int kOpenAttempts = 16;

std::expected<void, std::string> writable_kind(const std::string& path, const struct stat& info) {
  // A directory keeps the system's own text, as opening it would give.
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("{} is not a regular file; choose another file", path));
  }
  return {};
}

// Opens the file that `where` (an O_PATH descriptor) refers to for writing:
// the same file, whatever has become of the name since.
std::expected<FileDescriptor, std::string> reopen_for_writing(int where, const struct stat& judged) {
  const std::string self = fmt::format("/proc/self/fd/{}", where);
  FileDescriptor file(::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(os_error_text(errno));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(os_error_text(errno));
  if (!same_file(opened, judged)) return std::unexpected(os_error_text(ESTALE));
  return file;
}

// An existing file at the destination: judged, then opened and emptied.
std::expected<FileDescriptor, std::string> open_existing(const std::string& path, int where,
                                                         const DestinationCheck& check) {
  struct stat info {};
  if (::fstat(where, &info) != 0) return std::unexpected(os_error_text(errno));
  if (auto kind = writable_kind(path, info); !kind) return std::unexpected(kind.error());
  if (check) {
    if (auto allowed = check(info); !allowed) return std::unexpected(allowed.error());
  }
  auto file = reopen_for_writing(where, info);
  if (!file) return file;
  if (info.st_size != 0 && ::ftruncate(file->get(), 0) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return file;
}

bool is_dangling_link(const std::string& path) {
  struct stat link {};
  struct stat target {};
  return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
         ::stat(path.c_str(), &target) != 0 && errno == ENOENT;
}

}  // namespace

std::expected<FileDescriptor, std::string> open_export_destination(const std::string& path,
                                                                   const DestinationCheck& check) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    FileDescriptor where(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (where) return open_existing(path, where.get(), check);
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));

    // Nothing there: a new file, which cannot be any file the check is
    // about. O_EXCL fails on any name at all, a link that leads nowhere
    // included, instead of following it.
    FileDescriptor created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (created) return created;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
    // Something appeared between the look and the creation, or a link that
    // leads nowhere lies there: look again.
  }
  if (is_dangling_link(path)) {
    return std::unexpected(
        fmt::format("{} is a link to a file that does not exist; choose another file", path));
  }
  return std::unexpected(
      fmt::format("{} changed while Nimbrel was opening it; choose another file", path));
}

DestinationCheck not_a_program_file(const AppPaths& paths, const std::string& path) {
  return [paths, path](const struct stat& existing) -> std::expected<void, std::string> {
    auto is = [&](const fs::path& file) {
      struct stat info {};
      return ::stat(file.c_str(), &info) == 0 && same_file(info, existing);
    };
    if (!paths.log_dir.empty()) {
      std::error_code ec;
      for (fs::directory_iterator it(paths.log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is(it->path())) {
          return std::unexpected(fmt::format("{} is a log file of Nimbrel; choose another file", path));
        }
      }
    }
    if (!paths.data_dir.empty()) {
      const fs::path db = paths.data_dir / kDbFileName;
      for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        if (is(fs::path(db.string() + std::string(suffix)))) {
          return std::unexpected(fmt::format("{} is the database of Nimbrel; choose another file", path));
        }
      }
    }
    if (!paths.config_dir.empty() && is(paths.config_dir / kConfigFileName)) {
      return std::unexpected(
          fmt::format("{} is the settings file of Nimbrel; choose another file", path));
    }
    return {};
  };
}

}  // namespace nimbrel
