#pragma once
// Owner of one open file descriptor: closed when the owner goes. Any thread.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nimbrel {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes fd; a negative value owns nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes now and reports what close said: a write-back error (a full
  // disk on a network file system) may only show here. 0 or the errno.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    // After EINTR the descriptor is gone on Linux; the data may be too, but
    // nothing more can be learnt.
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

}  // namespace nimbrel
