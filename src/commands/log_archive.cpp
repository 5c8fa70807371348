#include "commands/log_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/write_all.h"

namespace nimbrel {
namespace {

// MS-DOS date and time fields of 1980-01-01 00:00:00: every entry carries
// it, so that two exports of the same logs are the same archive.
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file with permissions 644, as Unix modes are stored: in the
// upper half of the external attributes.
constexpr zip_uint32_t kUnixAttributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

// An archive without entries is its end record alone: the signature and
// eighteen zero bytes (no entries, no directory, no comment).
constexpr std::array<char, 22> kEmptyArchive = {'P', 'K', 5, 6};

// What each read and each compressed write moves at a time.
constexpr std::size_t kChunk = 64 * 1024;

std::string too_large(const std::string& name) {
  return fmt::format("{} is 4 GiB or larger, which an archive without ZIP64 cannot hold", name);
}

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

constexpr zip_int64_t commands(std::initializer_list<zip_source_cmd_t> list) {
  zip_int64_t bits = 0;
  for (const zip_source_cmd_t command : list) bits |= zip_int64_t{1} << command;
  return bits;
}

zip_int64_t fail(zip_error_t* error, int zip_code, int system_code) {
  zip_error_set(error, zip_code, system_code);
  return -1;
}

// The archive file as libzip's output: written in place through the
// caller's descriptor. libzip's own file output writes a temporary file and
// renames it over the destination, which would put a new file at the path
// instead of writing into the one that was opened and judged. It starts
// empty and has nothing to read.
struct Output {
  int fd;
  zip_uint64_t at = 0;
  zip_uint64_t end = 0;
  zip_error_t error{};
};

zip_int64_t output_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* out = static_cast<Output*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return commands({ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                       ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                       ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                       ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                       ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE});
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) return fail(&out->error, ZIP_ER_INVAL, 0);
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_SEEK:
      return zip_source_seek_compute_offset(0, 0, data, length, &out->error) < 0 ? -1 : 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      out->at = 0;
      out->end = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      while (done < length) {
        const ssize_t n = ::pwrite(out->fd, bytes + done, length - done,
                                   static_cast<off_t>(out->at + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(&out->error, ZIP_ER_WRITE, errno);
        }
        done += static_cast<zip_uint64_t>(n);
      }
      out->at += length;
      out->end = std::max(out->end, out->at);
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t to =
          zip_source_seek_compute_offset(out->at, out->end, data, length, &out->error);
      if (to < 0) return -1;
      out->at = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(out->at);
    // The data go straight into the file: there is nothing to commit, and
    // after a failure what was written stays, as far as it got.
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    // Only for an archive without entries, which finish() writes itself.
    case ZIP_SOURCE_REMOVE:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&out->error);
      delete out;
      return 0;
    default:
      return fail(&out->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

// One entry's data: a stretch of the scratch file that already holds it
// compressed with Deflate. Its status says so, with the sizes and the CRC,
// and libzip copies it into the archive as it is.
struct EntryData {
  int scratch;
  zip_uint64_t offset;
  zip_uint64_t compressed_size;
  zip_uint64_t size;
  zip_uint32_t crc;
  zip_uint64_t at = 0;
  zip_error_t error{};
};

zip_int64_t entry_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* entry = static_cast<EntryData*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return commands({ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                       ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS});
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) return fail(&entry->error, ZIP_ER_INVAL, 0);
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = entry->size;
      st->comp_size = entry->compressed_size;
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = entry->crc;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      entry->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t want = std::min(length, entry->compressed_size - entry->at);
      auto* bytes = static_cast<char*>(data);
      zip_uint64_t done = 0;
      while (done < want) {
        const ssize_t n = ::pread(entry->scratch, bytes + done, want - done,
                                  static_cast<off_t>(entry->offset + entry->at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(&entry->error, ZIP_ER_READ, errno);
        if (n == 0) return fail(&entry->error, ZIP_ER_EOF, 0);
        done += static_cast<zip_uint64_t>(n);
      }
      entry->at += want;
      return static_cast<zip_int64_t>(want);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&entry->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&entry->error);
      delete entry;
      return 0;
    default:
      return fail(&entry->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

// A nameless file for the compressed data, gone when its descriptor is.
std::expected<FileDescriptor, std::string> open_scratch(const std::filesystem::path& dir) {
  FileDescriptor scratch(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (scratch) return scratch;
  // Not every file system makes nameless files (a network share may not).
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) scratch = FileDescriptor(::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!scratch) return std::unexpected(os_error_text(errno));
  return scratch;
}

class Deflater {
 public:
  Deflater() {
    // Raw Deflate (negative window bits): the ZIP entry holds the stream
    // without zlib's own header and trailer.
    status_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                           Z_DEFAULT_STRATEGY);
  }
  ~Deflater() {
    if (status_ == Z_OK) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int status() const { return status_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  int status_;
};

}  // namespace

struct LogArchive::Compressed {
  std::uint64_t offset;
  std::uint64_t compressed_size;
  std::uint64_t size;
  std::uint32_t crc;
};

LogArchive::LogArchive(int file, FileDescriptor scratch)
    : file_(file), scratch_(std::move(scratch)), in_(kChunk), out_(kChunk) {}

LogArchive::~LogArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<std::unique_ptr<LogArchive>, std::string> LogArchive::start(
    int file, const std::filesystem::path& scratch_dir) {
  auto scratch = open_scratch(scratch_dir);
  if (!scratch) return std::unexpected(scratch.error());
  std::unique_ptr<LogArchive> archive(new LogArchive(file, std::move(*scratch)));

  zip_error_t error;
  zip_error_init(&error);
  auto* output = new Output{file};
  zip_error_init(&output->error);
  zip_source_t* source = zip_source_function_create(output_source, output, &error);
  if (source == nullptr) {
    delete output;
  } else {
    archive->archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive->archive_ == nullptr) zip_source_free(source);
  }
  if (archive->archive_ == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return archive;
}

std::expected<std::optional<LogArchive::Compressed>, std::string> LogArchive::compress(
    const std::string& name, int source) {
  Deflater deflater;
  if (deflater.status() != Z_OK) {
    return std::unexpected(fmt::format("cannot compress {}: {}", name, zError(deflater.status())));
  }
  z_stream& z = deflater.stream();
  // A file that cannot be read to its end is left out; the part already
  // compressed is overwritten by the next file.
  auto unreadable = [this]() -> std::expected<std::optional<Compressed>, std::string> {
    if (::lseek(scratch_.get(), static_cast<off_t>(scratch_end_), SEEK_SET) < 0) {
      return std::unexpected(os_error_text(errno));
    }
    return std::nullopt;
  };

  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  for (;;) {
    const ssize_t n = ::read(source, in_.data(), in_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    size += static_cast<std::uint64_t>(n);
    // It may have grown since its size was looked at.
    if (size >= kZipFileLimit) return std::unexpected(too_large(name));
    crc = crc32(crc, in_.data(), static_cast<uInt>(n));
    z.next_in = in_.data();
    z.avail_in = static_cast<uInt>(n);
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out_.data();
      z.avail_out = static_cast<uInt>(out_.size());
      if (const int status = deflate(&z, flush); status == Z_STREAM_ERROR) {
        return std::unexpected(fmt::format("cannot compress {}: {}", name, zError(status)));
      }
      const std::size_t have = out_.size() - z.avail_out;
      const std::string_view bytes(reinterpret_cast<const char*>(out_.data()), have);
      if (auto written = write_all(scratch_.get(), bytes); !written) {
        return std::unexpected(os_error_text(written.error()));
      }
      compressed += have;
    } while (z.avail_out == 0);
    if (n == 0) break;
  }
  Compressed result{scratch_end_, compressed, size, static_cast<std::uint32_t>(crc)};
  scratch_end_ += compressed;
  return result;
}

std::expected<LogArchive::Added, std::string> LogArchive::add(const std::string& name, int source,
                                                              std::uint64_t size) {
  // Known before a byte is read: a sparse file of that size need not be
  // read through to be refused.
  if (size >= kZipFileLimit) return std::unexpected(too_large(name));
  auto compressed = compress(name, source);
  if (!compressed) return std::unexpected(compressed.error());
  if (!*compressed) return Added::kUnreadable;

  auto* data = new EntryData{scratch_.get(), (*compressed)->offset, (*compressed)->compressed_size,
                             (*compressed)->size, (*compressed)->crc};
  zip_error_init(&data->error);
  zip_source_t* entry = zip_source_function(archive_, entry_source, data);
  if (entry == nullptr) {
    delete data;
    return std::unexpected(archive_error(archive_));
  }
  // The method is left at libzip's default, which takes the one the data
  // come in (Deflate) and copies them as they are; naming Deflate here
  // would have them counted as needing compression and mark large ones as
  // ZIP64.
  const zip_int64_t index =
      zip_file_add(archive_, name.c_str(), entry, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(entry);
    return std::unexpected(archive_error(archive_));
  }
  ++entries_;
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_file_set_dostime(archive_, at, kDosTime, kDosDate, 0) < 0 ||
      zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, kUnixAttributes) < 0) {
    return std::unexpected(archive_error(archive_));
  }
  return Added::kAdded;
}

std::expected<void, std::string> LogArchive::finish() {
  if (archive_ == nullptr) return {};
  if (entries_ == 0) {
    zip_discard(std::exchange(archive_, nullptr));
    if (auto written = write_all(file_, std::string_view(kEmptyArchive.data(), kEmptyArchive.size()));
        !written) {
      return std::unexpected(os_error_text(written.error()));
    }
    return {};
  }
  if (zip_close(archive_) != 0) {
    std::string text = archive_error(archive_);
    zip_discard(std::exchange(archive_, nullptr));
    return std::unexpected(std::move(text));
  }
  archive_ = nullptr;
  return {};
}

}  // namespace nimbrel
