#pragma once
// The commands that read and change the user's settings in config.json.
// Each change loads the file afresh, changes one field and saves the whole
// record under the App's config write lock. GUI thread.

#include <string>
#include <vector>

#include "commands/dispatcher.h"

namespace nimbrel {

CommandResult get_settings(App& app);
CommandResult set_hub_url(App& app, std::string hub_url);
CommandResult set_folders(App& app, std::vector<std::string> folders);
CommandResult set_autostart(App& app, bool autostart);
CommandResult set_show_in_dock(App& app, bool show_in_dock);

// The list as the entry line of set_folders writes it: in square brackets,
// separated by ", ", each path in double quotes with backslashes and quotes
// escaped (and control characters, so that a path cannot break the line).
std::string folders_debug_text(const std::vector<std::string>& folders);

}  // namespace nimbrel
