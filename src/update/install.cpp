#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/file_identity.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/write_all.h"

namespace nimbrel {
namespace {

// How much of a package is read back at a time.
constexpr std::size_t kReadPart = 1024 * 1024;
// mkostemp's six characters.
constexpr std::size_t kUniquePartLength = 6;
// A new name can only be taken from us by a cleanup that caught the file in
// the moment between its creation and its lock; a few tries are plenty.
constexpr int kCreateAttempts = 8;

std::string download_prefix(const std::filesystem::path& executable) {
  // Hidden, and saying what it is, should a killed process leave it behind.
  return fmt::format(".{}.update-", executable.filename().string());
}

bool is_download_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kUniquePartLength || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_permission_error(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// The page only shows kInstallFailed; the log keeps why.
std::unexpected<std::string> install_failed(const std::filesystem::path& executable,
                                            std::string_view step, int error) {
  log::warn(log::target::kLib, "update: cannot install {}: {}: {}", executable.string(), step,
            system_error_text(error));
  return std::unexpected(std::string(kInstallFailed));
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// For kernels without close_range's CLOEXEC flag (before Linux 5.11).
void mark_listed_descriptors_close_on_exec(int first) {
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc/self/fd"));
  if (!dir) return;
  const int own = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::expected<PendingPackage, std::string> PendingPackage::create_beside(
    const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  if (folder.empty() || !executable.has_filename()) {
    return std::unexpected(std::string("failed to create temporary directory"));
  }
  const std::string pattern = (folder / (download_prefix(executable) + "XXXXXX")).string();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = pattern;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (is_permission_error(error)) return install_failed(executable, "creating a file beside it", error);
      return std::unexpected(system_error_text(error));
    }
    // Once locked, and still under its name, the file is safe from every
    // cleanup; if a cleanup got to it first, it is that cleanup's to remove.
    // Where the file system cannot lock at all, no cleanup can lock the
    // file either, and so none removes it: it goes on unlocked.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat ours {};
    struct stat named {};
    if (!taken && ::fstat(fd, &ours) == 0 && ::lstat(name.c_str(), &named) == 0 &&
        same_file(ours, named)) {
      return PendingPackage(fd, std::filesystem::path(name));
    }
    ::close(fd);
  }
  return std::unexpected(std::string("failed to create temporary directory"));
}

PendingPackage::PendingPackage(PendingPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      installed_(std::exchange(other.installed_, true)) {}

PendingPackage::~PendingPackage() {
  // The name goes first, while the lock is still held: a cleanup that gets
  // the lock after the close finds no file under the name to remove.
  if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PendingPackage::append(std::string_view data) {
  if (auto written = write_all(fd_, data); !written) {
    return std::unexpected(system_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> PendingPackage::read_in_parts(
    const std::function<void(std::string_view)>& take) const {
  std::vector<char> part(kReadPart);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, part.data(), part.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) return {};
    take(std::string_view(part.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

std::expected<void, std::string> PendingPackage::with_whole_file(
    const std::function<std::expected<void, std::string>(std::string_view)>& use) const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(system_error_text(errno));
  const auto length = static_cast<std::size_t>(info.st_size);
  if (length == 0) return use(std::string_view());
  // The pages are the ones the download wrote into the page cache, shared
  // and not copied; the kernel may drop and reread them as memory asks.
  // Only this process writes the file (mode 0600, locked), so it does not
  // shrink under the mapping.
  void* pages = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
  if (pages == MAP_FAILED) return std::unexpected(system_error_text(errno));
  auto result = use(std::string_view(static_cast<const char*>(pages), length));
  ::munmap(pages, length);
  return result;
}

std::expected<std::string, std::string> PendingPackage::read_head(std::size_t length) const {
  std::string head(length, '\0');
  std::size_t done = 0;
  while (done < head.size()) {
    const ssize_t n = ::pread(fd_, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  head.resize(done);
  return head;
}

std::expected<void, std::string> PendingPackage::install_over(const std::filesystem::path& executable) {
  if (::fchmod(fd_, 0755) != 0) return install_failed(executable, "making it executable", errno);
  // The data reaches the disk before the name does: after a power cut the
  // path holds the old program or the whole new one.
  if (::fsync(fd_) != 0) return install_failed(executable, "writing it to the disk", errno);
  if (::rename(path_.c_str(), executable.c_str()) != 0) {
    return install_failed(executable, "putting it in place", errno);
  }
  installed_ = true;
  // The rename is done and cannot be taken back; a folder that cannot be
  // flushed only leaves it less certain to survive a power cut.
  const int folder = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) {
    log::warn(log::target::kLib, "update: cannot flush the folder of {}: {}", executable.string(),
              system_error_text(errno));
  }
  if (folder >= 0) ::close(folder);
  return {};
}

std::vector<std::filesystem::path> remove_leftover_downloads(const std::filesystem::path& executable) {
  std::vector<std::filesystem::path> removed;
  const std::filesystem::path folder = executable.parent_path();
  if (folder.empty() || !executable.has_filename()) return removed;
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return removed;
  const int dir_fd = ::dirfd(dir.get());
  const std::string prefix = download_prefix(executable);
  // Names first, removals after: the listing is not disturbed by them.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_download_name(entry->d_name, prefix)) candidates.emplace_back(entry->d_name);
  }
  for (const std::string& name : candidates) {
    // Not followed if it is a link, not waited on if it is a FIFO.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // A download in progress holds the lock; so does a cleanup running at
    // the same moment in another process, which removes the file itself.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named) &&
        ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      removed.push_back(folder / name);
      log::info(log::target::kLib, "update: removed an unfinished download {}", removed.back().string());
    }
    ::close(fd);
  }
  return removed;
}

std::expected<void, std::string> restart_in_place(const std::filesystem::path& executable) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) mark_listed_descriptors_close_on_exec(3);
  // The new program starts with no signal blocked, whatever this thread had.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  const std::string path = executable.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  return std::unexpected(fmt::format("cannot start {}: {}", path, system_error_text(errno)));
}

}  // namespace nimbrel
