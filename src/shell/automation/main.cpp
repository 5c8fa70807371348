// The test-only program nimbrel-automation: Nimbrel with WebDriver
// automation allowed, so end-to-end tests can drive the window through
// WebKitWebDriver. Built only with the NIMBREL_AUTOMATION option.
#include "shell/run.h"

int main() { nimbrel::run(nimbrel::RunOptions{.automation = true}); }
