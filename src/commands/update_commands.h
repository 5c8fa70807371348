#pragma once
// The window's update commands: check_for_update (the offered version's
// text, or null) and install_update (downloads, checks and installs the
// offered release, then starts it in place of this process; replies only on
// failure). Both wait on the network and so are Async.

#include "update/updater_config.h"

namespace nimbrel {

class Dispatcher;

// Adds both commands, with the updater the program was built with.
void register_update_commands(Dispatcher& dispatcher);

// Adds both commands with the given updater settings (test programs and
// tests point them at their own release server and executable).
void register_update_commands(Dispatcher& dispatcher, UpdaterConfig config);

}  // namespace nimbrel
