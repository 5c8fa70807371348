#pragma once
// What the native file dialogs hand to the page. Pure, any thread.

#include <expected>
#include <string>

namespace nimbrel {

// The path a dialog returned, as the page may receive it. GLib gives file
// names as the bytes the file system holds, while the page takes JSON
// text, which can carry UTF-8 only: a path that is not valid UTF-8 would
// reach the page with U+FFFD in place of some bytes and so name another,
// most likely missing, file. Such a choice is refused with a text that
// shows the path as well as it can.
std::expected<std::string, std::string> path_for_page(std::string path);

}  // namespace nimbrel
