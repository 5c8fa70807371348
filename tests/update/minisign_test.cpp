/*
 * Tests reading minisign public keys and checking signatures with key pairs made fresh by each
 * test. Keys and signatures travel as the base64 of the whole key or .minisig file; file_lines and
 * file_setting take such a setting apart into lines and back, so a case can edit one line of an
 * otherwise good signature. Each refusal is checked for its exact message.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "support/release_signing.h"

namespace nimbrel {
namespace {

using testing::MinisignKeyPair;
using testing::SignatureForm;
using testing::base64;
using testing::unbase64;

using namespace std::string_literals;

// The s suffix keeps the embedded zero byte, and the literal is split after \x7f because a hex
// escape would otherwise swallow the E that follows.
const std::string kPackage = "\x7f" "ELF package bytes\0\x01\x02"s;

// On a bad key the failure is recorded and an empty key returned, so the test runs on and fails at
// the checks that use it.
MinisignPublicKey public_key_of(const MinisignKeyPair& pair) {
  auto key = read_minisign_public_key(pair.public_key_setting());
  if (!key) ADD_FAILURE() << key.error();
  return key.value_or(MinisignPublicKey{});
}

// The lines of a key or signature file given as its base64 text, to edit
// one of them.
std::vector<std::string> file_lines(const std::string& setting) {
  // Splits at each newline and drops it; a final newline adds no empty entry, so a four-line
  // signature file gives four entries.
  std::vector<std::string> lines;
  std::string text = unbase64(setting);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Ends every line with a newline before encoding, so file_setting(file_lines(s)) gives back s when
// every line of the file ends in one.
std::string file_setting(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return base64(text);
}

TEST(Minisign, PublicKeySettingIsTheBase64OfTheKeyFile) {
  auto pair = MinisignKeyPair::generate();
  const std::string setting = pair.public_key_setting();
  EXPECT_EQ(setting.size(), 152u);
  auto key = read_minisign_public_key(setting);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, pair.key_id());
  // The comment names the key id as minisign prints it.
  EXPECT_NE(unbase64(setting).find("minisign public key " + key_id_text(pair.key_id()) + "\n"),
            std::string::npos);
}

TEST(Minisign, RefusesWhatIsNoPublicKey) {
  // A valid base64 line of the wrong size, and a key line naming another
  // algorithm.
  const std::string signature_line =
      file_lines(MinisignKeyPair::generate().sign("x", SignatureForm::Legacy))[1];
  // The first two decoded bytes of a key line name its algorithm; changing the second gives a
  // well-formed line for another algorithm.
  auto key_lines = file_lines(MinisignKeyPair::generate().public_key_setting());
  std::string key_bytes = unbase64(key_lines[1]);
  key_bytes[1] = 'D';
  const std::string prehash_key_line = base64(key_bytes);
  // Each setting fails at a different step: empty, not base64, one line only, a signature line of
  // the wrong length where the key goes, a key line that is not base64, and the other algorithm.
  const std::string settings[] = {
      "",
      "not base64!",
      base64("untrusted comment: only one line\n"),
      base64("untrusted comment: x\n" + signature_line + "\n"),
      base64("untrusted comment: x\nnot*base64\n"),
      base64("untrusted comment: x\n" + prehash_key_line + "\n"),
  };
  for (const auto& setting : settings) {
    auto key = read_minisign_public_key(setting);
    ASSERT_FALSE(key) << setting;
    EXPECT_EQ(key.error(), "the updater's public key is not a minisign public key") << setting;
  }
}

TEST(Minisign, VerifiesBothSignatureForms) {
  auto pair = MinisignKeyPair::generate();
  for (auto form : {SignatureForm::Legacy, SignatureForm::Prehashed}) {
    const std::string signature = pair.sign(kPackage, form);
    // The first two base64 characters of the signature line encode its algorithm bytes, so they
    // tell the two forms apart.
    EXPECT_EQ(file_lines(signature)[1].substr(0, 2), form == SignatureForm::Legacy ? "RW" : "RU")
        << "Ed and ED, as minisign writes them";
    auto verified = verify_minisign(public_key_of(pair), signature, kPackage);
    EXPECT_TRUE(verified) << verified.error();
  }
}

TEST(Minisign, RefusesEverySignatureThatDoesNotHold) {
  auto pair = MinisignKeyPair::generate();
  auto other = MinisignKeyPair::generate();
  std::string tampered = kPackage;
  // Flips the lowest bit of one byte, the smallest change to the package.
  tampered[5] ^= 0x01;

  for (auto form : {SignatureForm::Legacy, SignatureForm::Prehashed}) {
    const std::string good = pair.sign(kPackage, form);
    auto edited_comment = file_lines(good);
    // The global signature covers the signature and its trusted comment, so any edit to that
    // comment fails the check.
    edited_comment[2] = "trusted comment: timestamp:1740830400\tfile:other";
    auto unknown_algorithm = file_lines(good);
    std::string raw = unbase64(unknown_algorithm[1]);
    raw[1] = 'X';
    unknown_algorithm[1] = base64(raw);
    auto no_trusted_prefix = file_lines(good);
    no_trusted_prefix[2] = "comment: timestamp:1740830400";
    // The other key's signature under this key's id: only the signature
    // itself can tell them apart.
    auto forged_id = file_lines(other.sign(kPackage, form));
    std::string forged = unbase64(forged_id[1]);
    // The key id sits after the two algorithm bytes; overwriting it gets the forged line past the
    // key id check, leaving only the signature check to catch it.
    std::copy(pair.key_id().begin(), pair.key_id().end(), forged.begin() + 2);
    forged_id[1] = base64(forged);

    struct Case {
      const char* what;
      std::string message;
      std::string signature;
      std::string error;
    };
    // The three-line case drops the global signature line and is refused as unreadable, before any
    // check.
    const Case cases[] = {
        {"package changed by one byte", tampered, good,
         "the update's signature does not match the downloaded package"},
        {"signed by another key", kPackage, other.sign(kPackage, form),
         "the update was signed with another key: key id " + key_id_text(other.key_id()) +
             " instead of the configured " + key_id_text(pair.key_id())},
        {"another key posing as this one", kPackage, file_setting(forged_id),
         "the update's signature does not match the downloaded package"},
        {"trusted comment edited", kPackage, file_setting(edited_comment),
         "the update's trusted comment does not match its signature"},
        {"unknown algorithm", kPackage, file_setting(unknown_algorithm),
         "the update's signature uses an algorithm other than Ed25519"},
        {"no trusted comment line", kPackage, file_setting(no_trusted_prefix),
         "the update's signature is not a minisign signature"},
        {"three lines", kPackage,
         file_setting({file_lines(good)[0], file_lines(good)[1], file_lines(good)[2]}),
         "the update's signature is not a minisign signature"},
        {"the .minisig text itself, not its base64", kPackage, unbase64(good),
         "the update's signature is not a minisign signature"},
        {"empty", kPackage, "", "the update's signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
      auto verified = verify_minisign(public_key_of(pair), c.signature, c.message);
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), c.error) << c.what;
    }
  }
}

TEST(Minisign, AcceptsWindowsLineEnds) {
  auto pair = MinisignKeyPair::generate();
  std::string crlf;
  // Every line ends in CR LF here, and the signature must still verify.
  for (const auto& line : file_lines(pair.sign(kPackage, SignatureForm::Prehashed))) {
    crlf += line + "\r\n";
  }
  auto verified = verify_minisign(public_key_of(pair), base64(crlf), kPackage);
  EXPECT_TRUE(verified) << verified.error();
}

// A package too large to hold twice is checked as it is read back, a part
// at a time; only the prehashed form allows that.
TEST(Minisign, APrehashedSignatureChecksTheMessageInParts) {
  auto pair = MinisignKeyPair::generate();
  const auto key = public_key_of(pair);
  // parts_of hands the message to take in pieces split at each cut, then the rest; cuts must not
  // decrease or pass the message's size.
  auto parts_of = [](std::string message, std::vector<std::size_t> cuts) -> MessageParts {
    return [message, cuts](const std::function<void(std::string_view)>& take) -> std::expected<void, std::string> {
      std::size_t at = 0;
      for (std::size_t cut : cuts) {
        take(std::string_view(message).substr(at, cut - at));
        at = cut;
      }
      take(std::string_view(message).substr(at));
      return {};
    };
  };
  std::string tampered = kPackage;
  tampered[5] ^= 0x01;

  auto prehashed = MinisignSignature::read(key, pair.sign(kPackage, SignatureForm::Prehashed));
  ASSERT_TRUE(prehashed) << prehashed.error();
  EXPECT_TRUE(prehashed->prehashed());
  // {} gives one piece, {3, 3, 7} gives pieces of 3, 0 and 4 bytes and the rest, and {size} gives
  // the whole message then an empty piece.
  for (const auto& cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {3, 3, 7}, {kPackage.size()}}) {
    auto verified = prehashed->verify(parts_of(kPackage, cuts));
    EXPECT_TRUE(verified) << verified.error();
  }
  auto changed = prehashed->verify(parts_of(tampered, {4, 9}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "the update's signature does not match the downloaded package");
  // The reader fails after a first piece; verify passes the reader's own error on, not a mismatch.
  auto unreadable = prehashed->verify(
      [](const std::function<void(std::string_view)>& take) -> std::expected<void, std::string> {
        take("\x7f" "ELF");
        return std::unexpected(std::string("Input/output error"));
      });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Input/output error");

  auto legacy = MinisignSignature::read(key, pair.sign(kPackage, SignatureForm::Legacy));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(legacy->prehashed());
  auto whole = legacy->verify(kPackage);
  EXPECT_TRUE(whole) << whole.error();
  // A legacy signature covers the message itself rather than its hash, so it needs the whole
  // message at once and refuses parts.
  auto in_parts = legacy->verify(parts_of(kPackage, {3}));
  ASSERT_FALSE(in_parts);
  EXPECT_EQ(in_parts.error(), "a legacy minisign signature can only check a whole message");
}

}  // namespace
}  // namespace nimbrel
