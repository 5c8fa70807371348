#pragma once
// The native dialogs the page may open: the folder (or file) picker, the
// save dialog and the yes/no message. Each shows without blocking the main
// loop and hands its outcome to `done` when the user answers. GUI thread.

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "shell/page_reply.h"

namespace nimbrel {

// args {directory, multiple, title, defaultPath}: the chosen path (a list of
// paths with multiple), or null when cancelled.
void show_open_dialog(GtkWindow* parent, const nlohmann::json& args, OperationDone done);
// args {defaultPath, filters: [{name, extensions}], title}: the chosen path or
// null when cancelled.
void show_save_dialog(GtkWindow* parent, const nlohmann::json& args, OperationDone done);
// args {message, title, kind, buttons}: true for Yes/Ok, false otherwise.
void show_message_dialog(GtkWindow* parent, const nlohmann::json& args, OperationDone done);

// A glob that matches the extension in any letter case ("csv" -> "*.[cC][sS][vV]").
std::string extension_pattern(std::string_view extension);

}  // namespace nimbrel
