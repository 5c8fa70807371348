#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "core/os_error.h"
#include "core/write_all.h"

namespace nimbrel {
namespace {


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
  // A hidden name that says what it is, should a crash ever leave it behind.
  std::string name = (folder / fmt::format(".{}.update-XXXXXX", executable.filename().string())).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (is_permission_error(error)) return install_failed(executable, "creating a file beside it", error);
    return std::unexpected(system_error_text(error));
  }
  return PendingPackage(fd, std::filesystem::path(name));
}

PendingPackage::PendingPackage(PendingPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      installed_(std::exchange(other.installed_, true)) {}

PendingPackage::~PendingPackage() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> PendingPackage::append(std::string_view data) {
  if (auto written = write_all(fd_, data); !written) {
    return std::unexpected(system_error_text(written.error()));
  }
  return {};
}

std::expected<std::string, std::string> PendingPackage::read_back() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(system_error_text(errno));
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pread(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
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
