#include "shell/page_seal.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "shell/page_address.h"

namespace nimbrel {
namespace {

// The envelope the page's script wraps each call in.
constexpr std::string_view kSealKey = "page_seal";
constexpr std::string_view kCallKey = "call";

// 256 bits: as hard to guess as the hub token it protects.
constexpr std::size_t kSecretBytes = 32;

// Compares in time that depends on the length only, so the time an answer
// takes tells nothing of how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

std::expected<PageSeal, std::string> PageSeal::generate() {
  std::array<unsigned char, kSecretBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("cannot read {} random bytes from the system: {}", kSecretBytes,
                      std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string secret;
  for (unsigned char byte : bytes) secret += fmt::format("{:02x}", byte);
  return PageSeal(std::move(secret));
}

std::string PageSeal::page_script(std::string_view channel) const {
  // The replacement goes on the handler's prototype, not on the handler: the
  // engine may drop the handler's script object when nothing refers to it
  // and make a new one later, without any property added to the old, while
  // the prototype lives as long as the document. It is the top frame's own
  // prototype, so other frames' handlers stay as they are.
  //
  // Strict code throughout, so no function here can be reached through a
  // caller chain. The secret sits in a variable of the outer function only:
  // the replacement's source text, which the page can read, names the
  // variable and not its value. The original postMessage is bound at
  // document start, before the page's script could change anything the call
  // relies on, and the envelope is an object literal, whose properties are
  // defined rather than set, so no setter of the page sees it.
  //
  // The shell injects the script into the page's document only; the script
  // checks the document's path once more itself, so that no other document
  // is sealed however the engine matches addresses.
  const std::string handler = nlohmann::json(std::string(channel)).dump();
  const std::string secret = nlohmann::json(secret_).dump();
  nlohmann::json paths = nlohmann::json::array();
  for (std::string_view path : kPageDocumentPaths) paths.push_back(std::string(path));
  return fmt::format(
      "(() => {{\n"
      "  \"use strict\";\n"
      "  if (!{4}.includes(location.pathname)) return;\n"
      "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
      "  const channel = handlers && handlers[{0}];\n"
      "  if (!channel) return;\n"
      "  const prototype = Object.getPrototypeOf(channel);\n"
      "  const post = Function.prototype.call.bind(prototype.postMessage);\n"
      "  const seal = {1};\n"
      "  Object.defineProperty(prototype, \"postMessage\", {{\n"
      "    value: function postMessage(call) {{ return post(this, {{ {2}: seal, {3}: call }}); }},\n"
      "  }});\n"
      "}})();\n",
      handler, secret, kSealKey, kCallKey, paths.dump());
}

PageSeal::Opened PageSeal::open(nlohmann::json message) const {
  // An envelope with a wrong seal is still read for its call, so that the
  // refusal names what was asked.
  if (message.is_object()) {
    const auto seal = message.find(kSealKey);
    const auto call = message.find(kCallKey);
    if (seal != message.end() && call != message.end()) {
      const bool sealed = !secret_.empty() && seal->is_string() &&
                          same_secret(seal->get_ref<const std::string&>(), secret_);
      return {sealed ? PageContext::Local : PageContext::Remote, std::move(*call)};
    }
  }
  return {PageContext::Remote, std::move(message)};
}

}  // namespace nimbrel
