#pragma once
// The one way onto the GUI thread: run a function on the default GLib main
// context. Callable from any thread; when the caller already runs that
// context (the GUI thread inside the main loop) the function runs at once.

#include <functional>

namespace nimbrel {

void on_main_thread(std::move_only_function<void()> fn);

}  // namespace nimbrel
