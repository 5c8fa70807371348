/*
 * Wraps OpenSSL's EVP interface to compute SHA-256 of an in-memory buffer, formats digests as
 * lowercase hex, and joins reading a file relative to a directory handle with hashing it. Errors
 * carry OpenSSL's queued error text when there is one.
 */
#include "scanner/file_digest.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace nimbrel {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later failure does
// not report this one; with an empty queue the text is only what.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first, so byte 0xA5 becomes "a5" and the text is twice as long as the input.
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
  // Any failing step, or a final length other than 32, gives an error; DigestContext frees the
  // context on every return path.
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(openssl_error("SHA-256 failed"));
  }
  return digest;
}

std::expected<Sha256Digest, std::string> read_and_hash_at(int dir_fd, const char* name) {
  auto content = read_whole_file_at(dir_fd, name);
  if (!content) return std::unexpected(std::move(content.error()));
  return sha256(*content);
}

}  // namespace nimbrel
