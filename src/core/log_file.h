#pragma once
// The log file "nimbrel.log" of one directory, rotated by size: before a
// line would take a non-empty file beyond kMaxLogFileSize it is renamed to
// "nimbrel_<UTC time>.log" and a fresh file is started. Rotated files are
// never deleted here (start-up pruning does that).
// Not synchronised: its owner (the file output of the log facility) calls it
// from one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/log_format.h"

namespace nimbrel::log {

// Decimal, as the product has always counted it, not 2 MiB.
inline constexpr std::uint64_t kMaxLogFileSize = 2'000'000;
inline constexpr std::string_view kLogFileName = "nimbrel.log";

class LogFile {
 public:
  // Opens (creating it when missing) dir/nimbrel.log for appending; a file
  // already at the maximum size is rotated before anything is written. The
  // directory must exist. Fails only when the file cannot be opened.
  static std::expected<std::unique_ptr<LogFile>, std::string> open(
      const std::filesystem::path& dir, Clock clock);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one whole line with one write, rotating first when the rule
  // asks for it. Errors are swallowed: logging must never fail its caller.
  void write(std::string_view line);

  // Starts a new "nimbrel.log" when the open one has been deleted (start-up
  // pruning deletes it once it is a week old); lines written into a deleted
  // file would reach nobody until the next rotation, about 2,000,000 bytes
  // later. A file still in place is kept open as it is.
  void reopen_if_deleted();

  // Bytes in the current file as this writer counts them.
  std::uint64_t size() const { return size_; }
  std::filesystem::path path() const { return dir_ / kLogFileName; }

 private:
  LogFile(std::filesystem::path dir, Clock clock);

  // Opens the file for appending and takes its size; the error text on failure.
  std::expected<void, std::string> reopen();
  void close();
  void rotate();

  std::filesystem::path dir_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace nimbrel::log
