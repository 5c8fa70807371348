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
// Plain functions; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the base64 text of a public-key file.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view file_base64);

// Checks message against the base64 text of a signature file: the key ids
// match, the signature (either form) verifies, and so does the global
// signature over the trusted comment. Fails with the first check that does
// not hold.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature_file_base64,
                                                 std::string_view message);

// The key id as minisign prints it: the 8 bytes read as a little-endian
// number, in 16 upper-case hexadecimal digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace nimbrel
