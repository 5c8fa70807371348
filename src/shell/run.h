#pragma once
// The program's start: builds the desktop shell and hands the main thread to
// its event loop. Never returns: the process ends with status 0 after "Quit"
// and 101 when start-up fails.

namespace nimbrel {

struct RunOptions {
  // Only the test-only nimbrel-automation program sets this: it lets
  // WebKitWebDriver drive the window. The release program has no way to.
  bool automation = false;
};

[[noreturn]] void run(RunOptions options = {});

}  // namespace nimbrel
