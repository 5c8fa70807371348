#pragma once
// The logging facility: one record = target + level + message. Every part of
// the program writes through these functions from any thread; the shell's
// init_logging() (core/log_setup.h) decides where records go. Until then,
// and in tests that never call it, records go to standard output only.

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nimbrel::log {

// From most to least severe.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

// One record as the outputs and their filters see it.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Targets of the program's own records.
namespace target {
inline constexpr std::string_view kLib = "nimbrel_lib";
inline constexpr std::string_view kScanner = "nimbrel_lib::scanner";
inline constexpr std::string_view kUploader = "nimbrel_lib::uploader";
inline constexpr std::string_view kEvents = "nimbrel_lib::events";
inline constexpr std::string_view kWebview = "webview";

// Targets under which the platform layers write: the HTTP client (libcurl)
// and the protocol layers below it, the TLS library and the credential-store
// client. Code that forwards a library's diagnostics (libcurl's debug
// callback, a GLib log handler for libsecret) must use one of these, so the
// chatter of those libraries is capped at Info like every other record of
// theirs. "curl" alone would cover its three layers; they are named so that
// a layer can be told apart in the log and so the list names each component.
inline constexpr std::string_view kHttpClient = "curl";
inline constexpr std::string_view kHttp1 = "curl::http1";
inline constexpr std::string_view kHttp2 = "curl::http2";
inline constexpr std::string_view kHttpConnection = "curl::connection";
inline constexpr std::string_view kTls = "openssl";
inline constexpr std::string_view kCredentialStore = "libsecret";
}  // namespace target

// Target prefixes whose records pass only at Info, Warn or Error. A prefix
// covers the target itself and every target that continues it with "::",
// so "curl::http2::stream" is capped and "curly" is not. None of the
// program's own targets is listed: its Debug records always pass.
inline constexpr std::array<std::string_view, 6> kCappedTargets = {
    target::kHttp1, target::kHttp2,  target::kHttpConnection,
    target::kHttpClient, target::kTls, target::kCredentialStore};

// True when target is one of kCappedTargets or continues one with "::".
bool is_capped_target(std::string_view target);

// The level check every record meets before any output sees it.
bool passes_level_caps(Level level, std::string_view target);

// Writes one record to every configured output.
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
