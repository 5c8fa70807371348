#pragma once
// Makes the calling thread (and the threads it starts from now on) obey
// file permission bits while it lives, even when the tests run as root: it
// drops the capabilities that override them from the thread's effective set
// and gives them back at the end. For tests of "a folder the user may not
// write to". Without those capabilities (a normal user) it changes nothing.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace nimbrel::testing {

class UnprivilegedFiles {
 public:
  UnprivilegedFiles() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // this thread
    saved_ok_ = ::syscall(SYS_capget, &header_, saved_.data()) == 0;
    if (!saved_ok_) return;
    auto dropped = saved_;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      dropped[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    ::syscall(SYS_capset, &header_, dropped.data());
  }
  ~UnprivilegedFiles() {
    if (saved_ok_) ::syscall(SYS_capset, &header_, saved_.data());
  }
  UnprivilegedFiles(const UnprivilegedFiles&) = delete;
  UnprivilegedFiles& operator=(const UnprivilegedFiles&) = delete;

 private:
  __user_cap_header_struct header_{};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved_{};
  bool saved_ok_ = false;
};

}  // namespace nimbrel::testing
