#include "commands/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/export_destination.h"
#include "core/file_descriptor.h"
#include "core/file_identity.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// The listed entry opened for reading, or none when it is left out: not a
// regular file (a link counts as what it leads to), the destination itself,
// a name that is not UTF-8, or a file that cannot be opened.
struct LogFile {
  std::string name;
  FileDescriptor fd;
  std::uint64_t size = 0;
};

std::optional<LogFile> open_log_file(const fs::directory_entry& entry, const struct stat& dest) {
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  // Non-blocking, so that a FIFO lying in the folder cannot hold the export;
  // what kind of file it is counts on the open handle.
  FileDescriptor fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A new destination inside the log directory is not copied into itself.
  if (same_file(info, dest)) return std::nullopt;
  return LogFile{std::move(name), std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// Removes the destination this export created or emptied, and nothing else:
// only while the name still leads, without a link, to `held`, the file this
// export holds open. Someone else's file or link put at the path meanwhile
// stays.
void remove_own_destination(const std::string& dest, const struct stat& held) {
  struct stat named {};
  if (::lstat(dest.c_str(), &named) == 0 && S_ISREG(named.st_mode) && same_file(held, named)) {
    ::unlink(dest.c_str());
  }
}

fs::path folder_of(const std::string& dest) {
  const fs::path parent = fs::path(dest).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::expected<void, std::string> zip_logs(const App& app, const std::string& dest) {
  const fs::path& dir = app.paths().log_dir;
  if (dir.empty()) return std::unexpected(std::string("the application log directory is unknown"));

  // Created (or emptied) first, so that a destination that cannot be
  // written fails before anything else happens.
  auto file = open_export_destination(dest, not_a_program_file(app.paths(), dest));
  if (!file) return std::unexpected(file.error());
  struct stat dest_info {};
  if (::fstat(file->get(), &dest_info) != 0) return std::unexpected(os_error_text(errno));

  auto archive = LogArchive::start(file->get(), folder_of(dest));
  if (!archive) return std::unexpected(archive.error());

  // A directory that cannot be listed counts as empty. One log file is open
  // at a time: each is read through and closed as it is added.
  std::optional<std::string> failure;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto log_file = open_log_file(*it, dest_info);
    if (!log_file) continue;
    auto added = (*archive)->add(log_file->name, log_file->fd.get(), log_file->size);
    if (!added) {
      failure = added.error();
      break;
    }
  }

  // After a failure the entries added so far are still written out, so the
  // destination holds an archive of what could be taken.
  auto finished = (*archive)->finish();
  const bool nothing_taken = finished && !failure && (*archive)->entries() == 0;
  // Removed while the descriptor is still held, so that no other file can
  // have taken its identity.
  if (nothing_taken) remove_own_destination(dest, dest_info);
  const int close_error = file->close();
  if (!finished) return std::unexpected(finished.error());
  if (failure) return std::unexpected(std::move(*failure));
  if (nothing_taken) return std::unexpected(std::string("No logs to export yet."));
  if (close_error != 0) return std::unexpected(os_error_text(close_error));
  return {};
}

CommandResult export_logs(App& app, std::string dest) {
  log::debug(log::target::kLib, "cmd export_logs -> {}", dest);
  auto zipped = zip_logs(app, dest);
  if (!zipped) {
    log::warn(log::target::kLib, "log export failed: {}", zipped.error());
    return std::unexpected(zipped.error());
  }
  log::info(log::target::kLib, "logs exported to {}", dest);
  return JsonReply::null();
}

}  // namespace nimbrel
