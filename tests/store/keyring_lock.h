#pragma once
// Serialises tests that touch the hub-token entry of the session keyring.
// CTest runs session tests of several programs at once, and the entry is
// fixed (service com.quessel.nimbrel, user hub-token), so every test that
// writes or deletes it holds this lock for its whole run. The lock file lives
// in the session's runtime directory, which all processes of one
// scripts/test-session share.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nimbrel::testing {

class KeyringLock {
 public:
  KeyringLock() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path dir = runtime != nullptr ? runtime : "/tmp";
    fd_ = ::open((dir / "nimbrel-keyring.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;
  ~KeyringLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace nimbrel::testing
