#include "scanner/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace nimbrel {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

std::string system_error(int err) {
  // strerror_r in its GNU form returns the text (maybe not in buffer).
  char buffer[256];
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::expected<Sha256Digest, std::string> sha256(std::span<const unsigned char> bytes) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(openssl_error("EVP_MD_CTX_new failed"));
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(openssl_error("SHA-256 failed"));
  }
  return digest;
}

std::expected<std::vector<unsigned char>, std::string> read_whole_file_at(int dir_fd,
                                                                          const char* name) {
  // O_NONBLOCK: opening a FIFO put in place of the listed file must not
  // wait for a writer; it has no effect on the regular files we read.
  FileDescriptor fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(system_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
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
        return std::unexpected(system_error(errno));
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

std::expected<Sha256Digest, std::string> read_and_hash_at(int dir_fd, const char* name) {
  auto content = read_whole_file_at(dir_fd, name);
  if (!content) return std::unexpected(std::move(content.error()));
  return sha256(*content);
}

}  // namespace nimbrel
