/*
 * Shows GTK native file choosers and message dialogs for the page, reading options from a JSON
 * argument object and reporting the outcome through an OperationDone callback. Each show function
 * allocates callback state, connects a "response" handler and returns at once. The handler takes
 * ownership of that state, destroys the dialog and then calls the callback with a path, an array
 * of paths, null, an error text or a boolean.
 */
#include "shell/dialogs.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell/chosen_path.h"
#include "shell/gobject_ptr.h"

namespace nimbrel {
namespace {

// A missing key, a value of the wrong type or a non-object args gives the fallback, so {"title":
// 5} gets the default title.
std::string string_or(const nlohmann::json& args, const char* key, std::string fallback) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool flag_or(const nlohmann::json& args, const char* key, bool fallback) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

// Keeps the callback with the dialog until its one response.
struct FileDialogState {
  OperationDone done;
  bool multiple = false;
};

// Takes back ownership of the state allocated by show_file_dialog, so it is freed when this
// handler returns.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogState> state(static_cast<FileDialogState*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Starts as JSON null, which is what a cancel, a closed dialog or an accepted single choice with
  // no file name reports.
  std::expected<nlohmann::json, std::string> result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A choice with a path the page cannot receive unaltered is refused as
    // a whole.
    auto take = [&result](gchar* name) {
      // Only the first refused path's error is kept, since result is replaced only while it still
      // holds a value; the remaining names are still passed through take.
      auto path = path_for_page(take_string(name));
      if (!path && result) result = std::unexpected(path.error());
      // A refused path yields an empty string, which never reaches the page because result already
      // holds the error.
      return path.value_or(std::string());
    };
    if (state->multiple) {
      nlohmann::json paths = nlohmann::json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it != nullptr; it = it->next) {
        paths.push_back(take(static_cast<gchar*>(it->data)));
      }
      // g_slist_free frees only the list cells; each name was already handed to take.
      g_slist_free(files);
      if (result) result = std::move(paths);
    } else {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name != nullptr) {
        std::string path = take(name);
        if (result) result = std::move(path);
      }
    }
  }
  // The dialog is destroyed before the callback runs; state stays alive until this function
  // returns, so done is still valid here.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);  // the reference the show function kept
  state->done(std::move(result));
}

void show_file_dialog(GtkFileChooserNative* dialog, bool multiple, OperationDone done) {
  // A raw allocation because the signal carries only a pointer; on_file_response frees it.
  auto* state = new FileDialogState{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A missing or non-directory path leaves GTK's own start folder, and passing ec keeps is_directory
// from throwing.
void set_start_folder(GtkFileChooser* chooser, const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  }
}

}  // namespace

// Builds a case-insensitive glob for GTK filters: "gcd" becomes "*.[gG][cC][dD]", and glob
// metacharacters are bracketed to match literally, so "a?" gives "*.[aA][?]".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // The cast keeps bytes above 0x7F from reaching isalpha as negative values, which it does not
    // accept.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void show_open_dialog(GtkWindow* parent, const nlohmann::json& args, OperationDone done) {
  const bool directory = flag_or(args, "directory", false);
  const bool multiple = flag_or(args, "multiple", false);
  const std::string title = string_or(args, "title", directory ? "Select Folder" : "Open File");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  // Restricts the chooser to local files, so each returned name is a file system path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  set_start_folder(chooser, string_or(args, "defaultPath", ""));
  show_file_dialog(dialog, multiple, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const nlohmann::json& args, OperationDone done) {
  const std::string title = string_or(args, "title", "Save File");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK asks before overwriting, so the page receives only confirmed paths.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // defaultPath "/data/out.csv" opens in /data with out.csv filled in; "out.csv" alone only sets
  // the name; "/data/" has an empty filename and sets only the folder.
  const std::filesystem::path default_path(string_or(args, "defaultPath", ""));
  if (!default_path.empty()) {
    if (default_path.has_parent_path()) set_start_folder(chooser, default_path.parent_path().string());
    const std::string name = default_path.filename().string();
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
    for (const auto& f : args["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
      const std::string name = string_or(f, "name", "");
      if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
      // A filter without an extensions array is still added, with no patterns of its own.
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& ext : f["extensions"]) {
          if (ext.is_string()) {
            gtk_file_filter_add_pattern(filter, extension_pattern(ext.get<std::string>()).c_str());
          }
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // A save dialog always answers with one path, never an array.
  show_file_dialog(dialog, false, std::move(done));
}

void show_message_dialog(GtkWindow* parent, const nlohmann::json& args, OperationDone done) {
  const std::string message = string_or(args, "message", "");
  const std::string title = string_or(args, "title", "");
  const std::string kind = string_or(args, "kind", "info");
  const std::string buttons = string_or(args, "buttons", "Ok");
  // An unknown kind falls back to info, and unknown buttons to a single Ok.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  GtkButtonsType button_set = GTK_BUTTONS_OK;
  if (buttons == "YesNo") button_set = GTK_BUTTONS_YES_NO;
  if (buttons == "OkCancel") button_set = GTK_BUTTONS_OK_CANCEL;
  // The "%s" format keeps any % in the page's message from being read as a printf directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      button_set, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The callback lives on the heap until the response, where the handler's unique_ptr frees it.
  auto* state = new OperationDone(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<OperationDone> callback(static_cast<OperationDone*>(data));
                     // The answer is true for Yes or Ok and false for anything else, including No,
                     // Cancel and closing the window.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*callback)(nlohmann::json(response == GTK_RESPONSE_YES ||
                                                response == GTK_RESPONSE_OK));
                   }),
                   state);
  // Returns at once; the modal dialog answers later through the handler above.
  gtk_widget_show(dialog);
}

}  // namespace nimbrel
