#pragma once
// Tells the page's own document from every other sender on the channel.
// WebKit hands the program a script message without saying which frame
// posted it, and every frame of the view, an outside one included, can post
// on the channel. So each run of the program makes a random secret and gives
// it to one script only: a user script that WebKit injects into the view's
// top frame when that frame holds a document of the page's own origin. The
// script wraps the channel's postMessage in that document, so every call the
// page makes travels in an envelope carrying the secret; a message without
// it came from another frame or another document. The secret is never logged
// or shown. Knows nothing of GTK; read-only once made, so any thread may use
// it.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/permissions.h"

namespace nimbrel {

class PageSeal {
 public:
  // A seal with a fresh secret from the system's random source.
  static std::expected<PageSeal, std::string> generate();
  // A seal with the given secret (tests).
  explicit PageSeal(std::string secret) : secret_(std::move(secret)) {}

  // The source of the user script for the script message handler `channel`:
  // run at the start of the page's document, before any of the page's own
  // script, it replaces the handler's postMessage with one that seals each
  // message.
  std::string page_script(std::string_view channel) const;

  struct Opened {
    // Local when the message came sealed from the page's own document.
    PageContext sender = PageContext::Remote;
    // The call as its sender wrote it: {cmd, args}.
    nlohmann::json call;
  };
  // Reads a message as it arrived on the channel.
  Opened open(nlohmann::json message) const;

 private:
  std::string secret_;
};

}  // namespace nimbrel
