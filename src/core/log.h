#pragma once
// The logging facility: one record = target + level + message. Every part of
// the program writes through these functions; configure() (called once by
// the shell's run()) decides where records go. Safe from any thread.

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nimbrel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Targets of the program's own records.
namespace target {
inline constexpr std::string_view kLib = "nimbrel_lib";
inline constexpr std::string_view kScanner = "nimbrel_lib::scanner";
inline constexpr std::string_view kUploader = "nimbrel_lib::uploader";
inline constexpr std::string_view kEvents = "nimbrel_lib::events";
inline constexpr std::string_view kWebview = "webview";
}  // namespace target

// Writes one record to every configured output. Before configure() records
// go to standard output only.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nimbrel::log
