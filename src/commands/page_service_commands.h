#pragma once
// Three small services the page asks of the program: writing a CSV text it
// built to a file, writing its own lines into the log, and a test
// notification. GUI thread.

#include <string>

#include "commands/dispatcher.h"

namespace nimbrel {

// The App is not used: the text goes exactly where the page says.
CommandResult export_csv(App& app, std::string dest, std::string csv);
// Never fails. Level "warn" and "error" are taken as they are; every other
// text (letter case counts) writes an info record.
CommandResult log_message(App& app, std::string level, std::string message);
CommandResult test_notification(App& app);

inline constexpr std::string_view kTestNotificationTitle = "Nimbrel";
inline constexpr std::string_view kTestNotificationBody = "Test notification — alerts are working.";

}  // namespace nimbrel
