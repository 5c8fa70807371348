#pragma once
// The setup hook: the one place where Nimbrel's own work starts. Called once
// on the GUI thread, at the main loop's first idle, after the window "main"
// exists. Knows nothing of GTK: the tray arrives as a builder function.

#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace nimbrel {

class App;

// The three workers; the shell keeps them for the life of the process.
struct Workers {
  std::jthread scanner;
  std::jthread uploader;
  std::jthread event_stream;
};

using TrayBuilder = std::function<std::expected<void, std::string>()>;

// Prunes old logs, writes the start line, removes what killed update
// downloads left beside the executable, applies the settings that matter
// at start (log-file filter, start at login), opens the database, registers
// the shared state, recovers interrupted uploads, starts the workers and
// builds the tray. Fails (and start-up stops) only when the data directory,
// the database or the tray cannot be set up; the text is the failing
// operation's own.
std::expected<void, std::string> setup(App& app, Workers& workers, const TrayBuilder& build_tray);

}  // namespace nimbrel
