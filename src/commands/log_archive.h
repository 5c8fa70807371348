#pragma once
// The ZIP archive the log export writes: entries added one at a time from
// open files, each compressed with Deflate, dated 1980-01-01 00:00:00 and
// marked as a regular file with mode 644, without ZIP64. GUI thread (it
// belongs to one export).
//
// libzip writes an archive only when it is closed and reads the data of
// every entry then. Handing it the log files themselves would keep every one
// open until the end and fail the whole archive on one read error; reading
// them into memory would hold all of them at once. So each file is read to
// its end when it is added, compressed on the way into a nameless temporary
// file, and closed again; the entry's data is its stretch of that file,
// which libzip copies as it is. Memory stays at a few buffers whatever the
// number and size of the files; the temporary file holds the compressed
// data once and vanishes with its descriptor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_descriptor.h"

typedef struct zip zip_t;

namespace nimbrel {

// The archive is written without ZIP64, whose records older readers and
// the lab's tools may not understand; a file this large cannot be exported.
inline constexpr std::uint64_t kZipFileLimit = std::uint64_t{1} << 32;

class LogArchive {
 public:
  // Starts an empty archive on `file`, an empty regular file open for
  // writing that the caller keeps open until finish() returned. The
  // temporary data go to `scratch_dir` (the destination's folder, which has
  // room for the archive), or to the system's temporary folder when no
  // nameless file can be made there.
  static std::expected<std::unique_ptr<LogArchive>, std::string> start(
      int file, const std::filesystem::path& scratch_dir);
  ~LogArchive();
  LogArchive(const LogArchive&) = delete;
  LogArchive& operator=(const LogArchive&) = delete;

  enum class Added { kAdded, kUnreadable };
  // Reads `source` (an open regular file of `size` bytes by its status) to
  // its end and adds it as `name`. kUnreadable when a read failed: nothing
  // was added. An error text when the archive cannot take the file (4 GiB or
  // more) or its data cannot be kept; the archive then takes nothing more.
  std::expected<Added, std::string> add(const std::string& name, int source, std::uint64_t size);

  // Writes every entry added and the central directory. Without entries the
  // file becomes an empty archive (libzip would delete it instead).
  std::expected<void, std::string> finish();

  std::size_t entries() const { return entries_; }

 private:
  LogArchive(int file, FileDescriptor scratch);
  // Compresses source into the scratch file from scratch_end_ on; none
  // when a read failed.
  struct Compressed;
  std::expected<std::optional<Compressed>, std::string> compress(const std::string& name,
                                                                 int source);

  int file_;
  FileDescriptor scratch_;
  std::uint64_t scratch_end_ = 0;
  zip_t* archive_ = nullptr;
  std::size_t entries_ = 0;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
};

}  // namespace nimbrel
