#pragma once
// Handing files and links to the desktop: reveal a file in the file manager
// and open a URL with the user's default handler. GUI thread.

#include <expected>
#include <string>

#include "shell/page_reply.h"

namespace nimbrel {

// Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show the
// file selected in its folder; when no file manager answers, opens the
// containing folder instead. `done` gets null, or the error text.
void reveal_item_in_dir(const std::string& path, OperationDone done);

// Opens url with the default handler for its scheme. The caller has already
// checked it against the opener's scope.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace nimbrel
