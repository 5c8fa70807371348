/*
 * Reads minisign public-key and signature files, each given as the base64 of the file's text, and
 * checks a package against them with libsodium. Both readers remove that outer base64, split the
 * text into lines and decode single lines into fixed-size fields. MinisignSignature::read keeps a
 * signature only when its key id matches the configured key and its algorithm is one of the two
 * forms. verify then checks the Ed25519 signature, and after it the global signature.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace nimbrel {
namespace {

// A decoded signature line is 2 + 8 + 64 = 74 bytes; a public-key line is 2 + 8 + 32 = 42.
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;            // 64
constexpr std::size_t kPrehashSize = crypto_generichash_BYTES_MAX;   // 64: BLAKE2b-512
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::string_view kBadPublicKey = "the updater's public key is not a minisign public key";
constexpr std::string_view kBadSignature = "the update's signature is not a minisign signature";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool sodium_ready() {
  // Safe to call from several threads and more than once.
  return sodium_init() >= 0;
}

// Standard base64 with padding, nothing ignored.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Every 4 base64 characters give at most 3 bytes, so 88 characters get 66 + 3 = 69 bytes of
  // room.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line end either fails the call or stops decoding
  // short of the text's end; such input is rejected instead of being cut short.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The loop stops on empty text, so a final line end adds no empty line: "a\nb\n" gives two
  // lines, "a\n\nb" gives three.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_file(std::string_view file_base64) {
  auto bytes = base64_decode(file_base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

struct SignatureFile {
  std::array<char, kAlgorithmSize> algorithm{};
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureSize> global_signature{};
};

std::optional<SignatureFile> read_signature_file(std::string_view file_base64) {
  auto text = decode_file(file_base64);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  // The first line, the untrusted comment, is never read, and neither is any line after the
  // fourth.
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return std::nullopt;
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // Sizes must be exact: a signature line that does not decode to 74 bytes, or a global signature
  // other than 64 bytes, fails.
  if (!signature || signature->size() != kAlgorithmSize + kKeyIdSize + kSignatureSize || !global ||
      global->size() != kSignatureSize) {
    return std::nullopt;
  }
  SignatureFile file;
  auto at = signature->begin();
  std::copy_n(at, kAlgorithmSize, file.algorithm.begin());
  std::copy_n(at + kAlgorithmSize, kKeyIdSize, file.key_id.begin());
  std::copy_n(at + kAlgorithmSize + kKeyIdSize, kSignatureSize, file.signature.begin());
  // The comment is kept without its line end, as lines_of cut it; this is the text the global
  // signature covers.
  file.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), file.global_signature.begin());
  return file;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // Walking from the last byte prints the id little-endian: bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view file_base64) {
  auto text = decode_file(file_base64);
  if (!text) return fail(kBadPublicKey);
  auto lines = lines_of(*text);
  if (lines.size() < 2) return fail(kBadPublicKey);
  auto bytes = base64_decode(lines[1]);
  // A public key must decode to exactly 42 bytes that start with "Ed"; "ED" is accepted only as a
  // signature algorithm.
  if (!bytes || bytes->size() != kAlgorithmSize + kKeyIdSize + crypto_sign_PUBLICKEYBYTES ||
      std::memcmp(bytes->data(), "Ed", kAlgorithmSize) != 0) {
    return fail(kBadPublicKey);
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + kAlgorithmSize, kKeyIdSize, key.key_id.begin());
  std::copy_n(bytes->begin() + kAlgorithmSize + kKeyIdSize, key.key.size(), key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> MinisignSignature::read(const MinisignPublicKey& key,
                                                                     std::string_view file_base64) {
  // The constructor is private, so every MinisignSignature comes through here, and libsodium is
  // initialised before any verify runs.
  if (!sodium_ready()) return fail("the signature check could not start: libsodium failed to initialise");
  auto file = read_signature_file(file_base64);
  if (!file) return fail(kBadSignature);
  // The key id is compared before the algorithm, so a file made with another key reports both ids
  // whatever its algorithm.
  if (file->key_id != key.key_id) {
    return std::unexpected(fmt::format(
        "the update was signed with another key: key id {} instead of the configured {}",
        key_id_text(file->key_id), key_id_text(key.key_id)));
  }
  MinisignSignature signature;
  if (std::memcmp(file->algorithm.data(), "ED", kAlgorithmSize) == 0) {
    signature.prehashed_ = true;
  } else if (std::memcmp(file->algorithm.data(), "Ed", kAlgorithmSize) != 0) {
    return fail("the update's signature uses an algorithm other than Ed25519");
  }
  signature.key_ = key;
  signature.signature_ = file->signature;
  signature.trusted_comment_ = std::move(file->trusted_comment);
  signature.global_signature_ = file->global_signature;
  return signature;
}

std::expected<void, std::string> MinisignSignature::verify(std::string_view message) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  if (!prehashed_) return verify_signed(bytes, message.size());
  std::array<std::uint8_t, kPrehashSize> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
  return verify_signed(hash.data(), hash.size());
}

std::expected<void, std::string> MinisignSignature::verify(const MessageParts& parts) const {
  // A plain "Ed" signature covers the message itself, which Ed25519 cannot take in parts.
  if (!prehashed_) return fail("a legacy minisign signature can only check a whole message");
  crypto_generichash_state state;
  // The 64-byte output length matches the one-shot hash in the other verify, so both paths check
  // the same digest.
  crypto_generichash_init(&state, nullptr, 0, kPrehashSize);
  auto taken = parts([&state](std::string_view part) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  });
  // A part that cannot be read ends the check with the parts' own text before either signature is
  // tried.
  if (!taken) return taken;
  std::array<std::uint8_t, kPrehashSize> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_signed(hash.data(), hash.size());
}

std::expected<void, std::string> MinisignSignature::verify_signed(const std::uint8_t* message,
                                                                  std::size_t length) const {
  if (crypto_sign_verify_detached(signature_.data(), message, length, key_.key.data()) != 0) {
    return fail("the update's signature does not match the downloaded package");
  }
  // The trusted comment is signed together with the signature, so neither
  // can be swapped for another.
  std::vector<std::uint8_t> global_message(signature_.begin(), signature_.end());
  // The global message is the 64 signature bytes followed by the comment's bytes; a 10-character
  // comment gives 74 bytes.
  global_message.insert(global_message.end(), trusted_comment_.begin(), trusted_comment_.end());
  // This runs only after the first signature holds, so a package that does not match is reported
  // as such even when the comment was changed too.
  if (crypto_sign_verify_detached(global_signature_.data(), global_message.data(),
                                  global_message.size(), key_.key.data()) != 0) {
    return fail("the update's trusted comment does not match its signature");
  }
  return {};
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature_file_base64,
                                                 std::string_view message) {
  auto signature = MinisignSignature::read(key, signature_file_base64);
  if (!signature) return std::unexpected(signature.error());
  return signature->verify(message);
}

}  // namespace nimbrel
