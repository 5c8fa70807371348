#pragma once
// What a release publisher makes, made by the tests themselves: a minisign
// key pair from libsodium, signatures in both of minisign's forms, and the
// release manifest that carries them. Plain values; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::testing {

enum class SignatureForm {
  Legacy,     // "Ed": the package itself is signed
  Prehashed,  // "ED": its BLAKE2b-512 hash is signed (minisign's default)
};

class MinisignKeyPair {
 public:
  // A fresh key pair with a random key id.
  static MinisignKeyPair generate();

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  // The updater's setting: base64 of the public-key file's two lines.
  std::string public_key_setting() const;
  // The manifest's "signature": base64 of the four lines of a .minisig file.
  std::string sign(std::string_view package, SignatureForm form,
                   std::string_view trusted_comment = "timestamp:1740830400\tfile:nimbrel") const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// {"version": ..., "notes": ..., "pub_date": ..., "platforms": {platform:
// {"url": ..., "signature": ...}}}
std::string release_manifest(std::string_view version, std::string_view url,
                             std::string_view signature,
                             std::string_view platform = "linux-x86_64");

}  // namespace nimbrel::testing
