#include "shell/run.h"

#include <cstdio>

#include "core/log.h"
#include "core/paths.h"

namespace nimbrel {

// Until the desktop shell lands, the program resolves its directories, logs
// its start line and exits.
int run() {
  auto paths = resolve_app_paths();
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().c_str());
    return 101;
  }
  log::info(log::target::kLib, "Nimbrel 1.5.0 starting");
  return 0;
}

}  // namespace nimbrel
