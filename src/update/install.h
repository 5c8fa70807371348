#pragma once
// Replacing the running executable and starting the new one.
//
// A package is downloaded into a temporary file in the executable's own
// folder, so that installing is one rename on the same file system: any
// program started from that path sees the old file or the new one, never a
// half-written one. Until it is installed the file is removed when its owner
// goes, whatever went wrong.
//
// Threads: a PendingPackage belongs to the thread that made it;
// restart_in_place may be called from any thread (exec replaces the whole
// process, every thread included).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

inline constexpr std::string_view kInstallFailed = "Failed to install package";

class PendingPackage {
 public:
  // Creates an empty temporary file (mode 0600, close-on-exec) beside
  // executable. A folder the user may not write to fails with
  // kInstallFailed; other failures carry the system's text.
  static std::expected<PendingPackage, std::string> create_beside(
      const std::filesystem::path& executable);

  PendingPackage(PendingPackage&& other) noexcept;
  PendingPackage& operator=(PendingPackage&&) = delete;
  PendingPackage(const PendingPackage&) = delete;
  PendingPackage& operator=(const PendingPackage&) = delete;
  // Closes the file and removes it unless it was installed.
  ~PendingPackage();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of data at the end; the system's text on failure.
  std::expected<void, std::string> append(std::string_view data);
  // The file's whole content, read back from the disk.
  std::expected<std::string, std::string> read_back() const;

  // Makes the file executable (0755), flushes it to the disk, renames it
  // over executable and flushes the folder. Fails with kInstallFailed
  // (leaving executable as it was) when the file cannot take its place.
  std::expected<void, std::string> install_over(const std::filesystem::path& executable);

 private:
  PendingPackage(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
  bool installed_ = false;
};

// Starts executable in place of this process: same process id, no
// arguments, the same environment. Every descriptor above standard error is
// made close-on-exec first, so none of the old program's files, sockets or
// pipes (the log file, the database, the display connection) reaches the
// new one. Returns only when exec failed, with the system's text.
std::expected<void, std::string> restart_in_place(const std::filesystem::path& executable);

}  // namespace nimbrel
