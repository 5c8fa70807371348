#include "commands/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// MS-DOS date and time fields of 1980-01-01 00:00:00: every entry carries
// it, so that two exports of the same logs are the same archive.
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file with permissions 644, as Unix modes are stored: in the
// upper half of the external attributes.
constexpr zip_uint32_t kUnixAttributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// One file of the log directory that goes into the archive: opened now, so
// that what is read at the end is the file that was listed even if the log
// facility rotates it meanwhile.
struct LogFile {
  std::string name;
  FilePtr file;
  std::uint64_t size = 0;
};

// The listed entry as a file to export, or none when it is left out: not a
// regular file (a link counts as what it leads to), the destination itself,
// a name that is not UTF-8, or a file that cannot be opened.
std::optional<LogFile> open_log_file(const fs::directory_entry& entry, const struct stat& dest) {
  const std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  // Non-blocking, so that a FIFO lying in the folder cannot hold the export;
  // what kind of file it is counts on the open handle.
  const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return std::nullopt;
  }
  if (info.st_dev == dest.st_dev && info.st_ino == dest.st_ino) return std::nullopt;
  return LogFile{name, std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

// Adds one entry; the archive takes the open file and reads it when it is
// written out.
std::expected<void, std::string> add_entry(zip_t* archive, LogFile& log_file) {
  if (log_file.size >= kZipFileLimit) {
    return std::unexpected(fmt::format(
        "{} is 4 GiB or larger, which an archive without ZIP64 cannot hold", log_file.name));
  }
  zip_source_t* source = zip_source_filep(archive, log_file.file.get(), 0,
                                          static_cast<zip_int64_t>(log_file.size));
  if (source == nullptr) return std::unexpected(archive_error(archive));
  log_file.file.release();  // the source closes it
  const zip_int64_t index =
      zip_file_add(archive, log_file.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(archive_error(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) < 0 ||
      zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) < 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kUnixAttributes) < 0) {
    return std::unexpected(archive_error(archive));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> zip_logs(const App& app, const std::string& dest) {
  const fs::path& dir = app.paths().log_dir;
  if (dir.empty()) return std::unexpected(std::string("the application log directory is unknown"));

  // Created (or emptied) first, so that a destination that cannot be
  // written fails before anything else happens.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat dest_info {};
  ::fstat(fd, &dest_info);
  ::close(fd);

  int open_error = 0;
  ArchivePtr archive(zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }

  // A directory that cannot be listed counts as empty.
  std::size_t counted = 0;
  std::optional<std::string> failure;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto log_file = open_log_file(*it, dest_info);
    if (!log_file) continue;
    if (auto added = add_entry(archive.get(), *log_file); !added) {
      failure = added.error();
      break;
    }
    ++counted;
  }

  // The entries added so far are written out even after a failure, so the
  // archive at the destination holds what could be taken.
  if (zip_close(archive.get()) != 0) return std::unexpected(archive_error(archive.get()));
  archive.release();  // closed
  if (failure) return std::unexpected(std::move(*failure));
  if (counted == 0) {
    std::error_code ignored;
    fs::remove(dest, ignored);
    return std::unexpected(std::string("No logs to export yet."));
  }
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
