#pragma once
// Replacing the running executable and starting the new one.
//
// A package is downloaded into a temporary file in the executable's own
// folder, so that installing is one rename on the same file system: any
// program started from that path sees the old file or the new one, never a
// half-written one. Until it is installed the file is removed when its owner
// goes, whatever went wrong; and should the process be killed first, the
// file's name and its lock let a later run (of this copy of the program or
// of another one sharing the folder) tell a leftover from a download still
// in progress, and remove only the leftover.
//
// Threads: a PendingPackage belongs to the thread that made it;
// restart_in_place may be called from any thread (exec replaces the whole
// process, every thread included).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

inline constexpr std::string_view kInstallFailed = "Failed to install package";

class PendingPackage {
 public:
  // Creates an empty temporary file (mode 0600, close-on-exec) beside
  // executable, named ".{executable's name}.update-" and six letters or
  // digits, and holds an exclusive flock on it for as long as it lives
  // (where the file system can lock at all). A folder the user may not
  // write to fails with kInstallFailed; other failures carry the system's
  // text.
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
  // Hands the file to take a part at a time, as read back from the disk;
  // only one part is held in memory.
  std::expected<void, std::string> read_in_parts(const std::function<void(std::string_view)>& take) const;
  // Hands the whole file to use as one read-only view of its pages (a
  // mapping of the file, not a copy in memory), for a check that needs all
  // of it at once, and returns what use returned.
  std::expected<void, std::string> with_whole_file(
      const std::function<std::expected<void, std::string>(std::string_view)>& use) const;
  // The first length bytes of the file (all of it when it is shorter).
  std::expected<std::string, std::string> read_head(std::size_t length) const;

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

// Removes what downloads beside executable left behind when their process
// was killed: files named as create_beside names them, that are regular
// files of this user and that no process holds locked. A download in
// progress, in this process or another, holds its lock until it ends, and
// the system lets go of it when its process dies. Every other file of the
// folder is left alone. Logs and returns each file it removed; a folder that
// cannot be listed removes nothing.
std::vector<std::filesystem::path> remove_leftover_downloads(const std::filesystem::path& executable);

// Starts executable in place of this process: same process id, no
// arguments, the same environment. Every descriptor above standard error is
// made close-on-exec first, so none of the old program's files, sockets or
// pipes (the log file, the database, the display connection) reaches the
// new one. Returns only when exec failed, with the system's text.
std::expected<void, std::string> restart_in_place(const std::filesystem::path& executable);

}  // namespace nimbrel
