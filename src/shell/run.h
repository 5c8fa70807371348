#pragma once
// The program's start: builds the desktop shell and hands the main thread to
// its event loop. Never returns: the process ends with status 0 after "Quit"
// and 101 when start-up fails.

#include <functional>

namespace nimbrel {

class App;
class Dispatcher;

struct RunOptions {
  // Only the test-only nimbrel-automation program sets this: it lets
  // WebKitWebDriver drive the window. The release program has no way to.
  bool automation = false;
  // Test-only programs adjust the application handle and the command table
  // here (a test's own certificate authority, an updater pointed at a test
  // server), after the commands were registered and before the first event.
  std::function<void(App&, Dispatcher&)> prepare = nullptr;
};

[[noreturn]] void run(RunOptions options = {});

}  // namespace nimbrel
