#pragma once
// The commands that read and change the files table for the Status tab.
// Each holds the database lock for its statement alone; a change is
// followed by "files-changed", also when no row matched. GUI thread.

#include <string>

#include "commands/dispatcher.h"

namespace nimbrel {

CommandResult get_files(App& app, std::string filter, std::string search, std::string batch);
CommandResult get_batches(App& app);
CommandResult submit_detected(App& app);
CommandResult retry_upload(App& app, std::string sha256);
CommandResult remove_file(App& app, std::string sha256);
CommandResult clear_files(App& app);

}  // namespace nimbrel
