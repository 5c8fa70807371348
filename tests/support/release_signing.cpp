/*
 * Produces minisign-format keys and signatures with libsodium's Ed25519 primitives and wraps them
 * in base64 text and a release manifest. generate must come first, since it initialises libsodium
 * and fills the key arrays that public_key_setting and sign read. Each signature is made twice:
 * once on the package or its hash, and once as a global signature over that signature plus the
 * trusted comment.
 */
#include "support/release_signing.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nimbrel::testing {
namespace {

std::string bytes_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Walks the id from last byte to first, so the hex shows the eight bytes as a little-endian
  // number: bytes 01 02 … 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::array<std::uint8_t, 64> detached(const std::uint8_t* message, std::size_t size,
                                      const std::array<std::uint8_t, 64>& secret_key) {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message, size, secret_key.data());
  return signature;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts a terminating NUL, which the std::string must not keep; for
  // three input bytes it returns 5, leaving four characters.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded data is never longer than its base64 text, so text.size() bytes suffice; the result is
  // then trimmed to the decoded length.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64");
  }
  out.resize(length);
  return out;
}

MinisignKeyPair MinisignKeyPair::generate() {
  // sodium_init must run before the key and random-byte calls; a negative result means libsodium
  // is unusable.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  MinisignKeyPair pair;
  crypto_sign_keypair(pair.public_key_.data(), pair.secret_key_.data());
  randombytes_buf(pair.key_id_.data(), pair.key_id_.size());
  return pair;
}

std::string MinisignKeyPair::public_key_setting() const {
  const std::string key_line = base64("Ed" + bytes_text(key_id_.data(), key_id_.size()) +
                                      bytes_text(public_key_.data(), public_key_.size()));
  return base64(fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key_id_),
                            key_line));
}

std::string MinisignKeyPair::sign(std::string_view package, SignatureForm form,
                                  std::string_view trusted_comment) const {
  const auto* message = reinterpret_cast<const std::uint8_t*>(package.data());
  std::array<std::uint8_t, 64> signature{};
  std::string algorithm;
  if (form == SignatureForm::Prehashed) {
    // BLAKE2b at its maximum 64-byte output is what the prehashed form signs, in place of the
    // package bytes.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message, package.size(), nullptr, 0);
    signature = detached(hash.data(), hash.size(), secret_key_);
    algorithm = "ED";
  } else {
    signature = detached(message, package.size(), secret_key_);
    algorithm = "Ed";
  }
  // The global signature covers the package signature followed by the trusted comment, so altering
  // either invalidates it.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global = detached(global_message.data(), global_message.size(), secret_key_);

  const std::string signature_line =
      base64(algorithm + bytes_text(key_id_.data(), key_id_.size()) +
             bytes_text(signature.data(), signature.size()));
  return base64(fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      signature_line, trusted_comment, base64(bytes_text(global.data(), global.size()))));
}

std::string release_manifest(std::string_view version, std::string_view url,
                             std::string_view signature, std::string_view platform) {
  nlohmann::json manifest = {
      {"version", version},
      {"notes", "Fixes and improvements"},
      {"pub_date", "2025-03-01T12:00:00Z"},
      {"platforms", {{std::string(platform), {{"url", url}, {"signature", signature}}}}},
  };
  return manifest.dump();
}

}  // namespace nimbrel::testing
