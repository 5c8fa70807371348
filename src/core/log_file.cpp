#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace nimbrel::log {

LogFile::LogFile(std::filesystem::path dir, Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

LogFile::~LogFile() { close(); }

std::expected<std::unique_ptr<LogFile>, std::string> LogFile::open(
    const std::filesystem::path& dir, Clock clock) {
  std::unique_ptr<LogFile> file(new LogFile(dir, std::move(clock)));
  if (auto opened = file->reopen(); !opened) return std::unexpected(opened.error());
  if (file->size_ >= kMaxLogFileSize) file->rotate();
  return file;
}

std::expected<void, std::string> LogFile::reopen() {
  close();
  const auto file = path();
  // O_CLOEXEC: the updater restarts the program with exec, which must not
  // inherit the descriptor.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open the log file {}: {}", file.string(),
                                       std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        fmt::format("cannot open the log file {}: {}", file.string(), std::strerror(err)));
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFile::rotate() {
  close();
  std::error_code ec;
  const auto current = path();
  if (std::filesystem::exists(current, ec)) {
    const auto rotated = dir_ / rotated_log_name(clock_());
    // Two rotations within one second would give the same name; keep the
    // earlier file beside it instead of overwriting it.
    if (std::filesystem::symlink_status(rotated, ec).type() ==
        std::filesystem::file_type::regular) {
      auto backup = rotated;
      backup += ".bak";
      std::filesystem::rename(rotated, backup, ec);
    }
    std::filesystem::rename(current, rotated, ec);
  }
  // When the rename failed this reopens the old file with its real size, so
  // the next write tries the rotation again instead of miscounting.
  (void)reopen();
}

void LogFile::reopen_if_deleted() {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0) return;
  (void)reopen();
}

void LogFile::write(std::string_view line) {
  if (fd_ < 0 && !reopen()) return;
  if (size_ > 0 && size_ + line.size() > kMaxLogFileSize) {
    rotate();
    if (fd_ < 0) return;
  }
  // One write call per line: with O_APPEND the line lands whole at the end.
  // Only a short write (a full disk) makes the loop go round again.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += static_cast<std::uint64_t>(n);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace nimbrel::log
