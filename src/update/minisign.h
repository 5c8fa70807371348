#pragma once
// minisign signatures, checked with libsodium's Ed25519.
//
// A public-key file is two lines: an untrusted comment and the base64 of
// "Ed", the 8-byte key id and the 32-byte key. A signature file is four: an
// untrusted comment, the base64 of the algorithm ("Ed" signs the file
// itself, "ED" its BLAKE2b-512 hash), the key id and the 64-byte signature,
// then "trusted comment: " with its text, and the base64 of the global
// signature over the signature bytes followed by that text. The updater's
// settings and the release manifest carry each file as one base64 text.
// Plain functions and values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the base64 text of a public-key file.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view file_base64);

// Hands each part of a message, in order, to its argument; fails with its
// own text when a part cannot be had.
using MessageParts =
    std::function<std::expected<void, std::string>(const std::function<void(std::string_view)>&)>;

// A signature file, read and found to be made with the configured key.
class MinisignSignature {
 public:
  // Reads the base64 text of a signature file: fails when it is none, when
  // its key id is not the key's, or when its algorithm is not Ed25519.
  static std::expected<MinisignSignature, std::string> read(const MinisignPublicKey& key,
                                                            std::string_view file_base64);

  // "ED" (minisign's default): what was signed is the message's BLAKE2b-512
  // hash, so the message can be checked a part at a time. "Ed" signs the
  // message itself, which Ed25519 can only check whole.
  bool prehashed() const { return prehashed_; }

  // Checks the whole message: the signature (either form) verifies, and so
  // does the global signature over the trusted comment. Fails with the first
  // check that does not hold.
  std::expected<void, std::string> verify(std::string_view message) const;
  // The same for a prehashed signature, with the message given in parts;
  // fails with the parts' own text when they cannot all be had.
  std::expected<void, std::string> verify(const MessageParts& parts) const;

 private:
  MinisignSignature() = default;
  std::expected<void, std::string> verify_signed(const std::uint8_t* message, std::size_t length) const;

  MinisignPublicKey key_;
  bool prehashed_ = false;
  std::array<std::uint8_t, 64> signature_{};
  std::string trusted_comment_;
  std::array<std::uint8_t, 64> global_signature_{};
};

// Checks message against the base64 text of a signature file: read, then
// verify, failing with the first check that does not hold.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature_file_base64,
                                                 std::string_view message);

// The key id as minisign prints it: the 8 bytes read as a little-endian
// number, in 16 upper-case hexadecimal digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace nimbrel
