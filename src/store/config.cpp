#include "store/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/debug_text.h"
#include "core/json_text.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "core/write_all.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRecordName = "struct NimbrelConfig";


// ------------------------------------------------------------------ reading

// The record's fields in their file order; a top-level array holds their
// values in this order too.
enum class Field { HubUrl, Folders, ShowInDock, Autostart, DebugLogging, Ignored };
constexpr std::size_t kFieldCount = 5;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "hub_url", "folders", "show_in_dock", "autostart", "debug_logging"};

Field field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return Field::Ignored;
}

std::string_view expected_for(Field field) {
  switch (field) {
    case Field::HubUrl:
      return "a string";
    case Field::Folders:
      return "a sequence";
    case Field::ShowInDock:
    case Field::Autostart:
    case Field::DebugLogging:
      return "a boolean";
    case Field::Ignored:
      break;
  }
  return "any value";
}

// A floating-point value as the messages show it: shortest form, with a
// decimal point so that it cannot be mistaken for an integer.
std::string float_for_message(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A number token outside strings that nlohmann cannot hold as a double
// (1e400): the parser refuses it wherever it stands, yet under a key the
// record does not know any well-formed value is to be skipped.
struct HugeNumber {
  std::size_t at;
  std::string_view token;
};

std::vector<HugeNumber> huge_numbers(std::string_view text) {
  std::vector<HugeNumber> found;
  for (const JsonNumberSpan& number : numbers_beyond_double(text)) {
    found.push_back({number.at, text.substr(number.at, number.length)});
  }
  return found;
}

// Builds the record from the parser's events and stops at the first fault
// with the reader's message. Keys the record does not know are skipped with
// everything inside them; a known key seen twice is a fault; a top-level
// array gives the fields by position.
class ConfigReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // text is the file as it is; the parser reads a copy in which each of the
  // huge numbers is a 0 padded with spaces to the same length, so that every
  // position stays the same.
  ConfigReader(std::string_view text, const std::size_t* consumed,
               std::span<const HugeNumber> huge)
      : text_(text), consumed_(consumed), huge_(huge) {}

  NimbrelConfig take_config() { return std::move(config_); }
  const std::optional<std::string>& error() const { return error_; }

  bool null() { return scalar("null", [](Field) { return false; }); }
  bool boolean(bool value) {
    return scalar(fmt::format("boolean `{}`", value), [&](Field field) {
      switch (field) {
        case Field::ShowInDock:
          config_.show_in_dock = value;
          return true;
        case Field::Autostart:
          config_.autostart = value;
          return true;
        case Field::DebugLogging:
          config_.debug_logging = value;
          return true;
        default:
          return false;
      }
    });
  }
  bool number_integer(number_integer_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (const HugeNumber* huge = huge_number_read()) return huge_number(*huge);
    return number(fmt::format("integer `{}`", value));
  }
  bool number_float(number_float_t value, const string_t&) {
    return number(fmt::format("floating point `{}`", float_for_message(value)));
  }
  bool string(string_t& value) {
    if (in_folders_ && skip_ == 0) {
      config_.folders.push_back(std::move(value));
      return true;
    }
    return scalar(fmt::format("string {}", debug_quoted(value)), [&](Field field) {
      if (field != Field::HubUrl) return false;
      config_.hub_url = std::move(value);
      return true;
    });
  }
  bool binary(binary_t&) { return fail("invalid type: byte array"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    if (skip_ > 0 || depth_ != 1) return true;
    pending_ = field_named(key);
    if (pending_ == Field::Ignored) return true;
    auto& seen = seen_[static_cast<std::size_t>(pending_)];
    if (seen) return fail(fmt::format("duplicate field `{}`", key));
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(json_parser_message(ex.what()));
  }

 private:
  std::size_t offset() const { return *consumed_; }

  bool fail(std::string_view message) { return fail_at(message, offset()); }

  // The position is that of the last character read: line from 1, column
  // counted in bytes from the start of the line, 0 before its first byte.
  bool fail_at(std::string_view message, std::size_t at) {
    error_ = with_line_column(message, text_, at);
    return false;
  }

  // The parser reads one character past a number before it knows the number
  // ended; place a fault at the number's last digit, not at that character.
  bool number(std::string description) {
    std::size_t at = offset();
    if (at > 0 && at <= text_.size()) {
      const char last = text_[at - 1];
      const bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                                  last == 'E' || last == '+' || last == '-';
      if (!part_of_number) at -= 1;
    }
    return scalar(std::move(description), [](Field) { return false; }, at);
  }

  // The stand-in 0 of a huge number, read with the space after it: the
  // parser has consumed two bytes from its start.
  const HugeNumber* huge_number_read() const {
    for (const HugeNumber& huge : huge_) {
      if (huge.at + 2 == offset()) return &huge;
    }
    return nullptr;
  }

  // Skipped where the record does not look; anywhere else the parser's own
  // fault, placed where the parser would have placed it (after the
  // character that ended the number).
  bool huge_number(const HugeNumber& huge) {
    if (skip_ > 0) return true;
    if (depth_ > 0 && !in_folders_ && take_field() == Field::Ignored) return true;
    return fail_at(fmt::format("number overflow parsing '{}'", huge.token),
                   std::min(huge.at + huge.token.size() + 1, text_.size()));
  }

  // The field the value now starting belongs to: after a key in an object,
  // by position in a top-level array (none beyond the record's fields).
  Field take_field() {
    if (top_is_array_) {
      const std::size_t index = array_length_++;
      return index < kFieldCount ? static_cast<Field>(index) : Field::Ignored;
    }
    return std::exchange(pending_, Field::Ignored);
  }

  // A scalar value: apply(field) stores it when its type fits the field.
  bool scalar(const std::string& description, const std::function<bool(Field)>& apply,
              std::optional<std::size_t> at = std::nullopt) {
    const std::size_t position = at.value_or(offset());
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      return fail_at(fmt::format("invalid type: {}, expected {}", description, kRecordName),
                     position);
    }
    if (in_folders_) {
      return fail_at(fmt::format("invalid type: {}, expected a string", description), position);
    }
    const Field field = take_field();
    if (field == Field::Ignored || apply(field)) return true;
    return fail_at(fmt::format("invalid type: {}, expected {}", description, expected_for(field)),
                   position);
  }

  bool open(bool array) {
    const std::string_view description = array ? "sequence" : "map";
    if (skip_ > 0) {
      ++skip_;
    } else if (depth_ == 0) {
      top_is_array_ = array;
    } else if (in_folders_) {
      return fail(fmt::format("invalid type: {}, expected a string", description));
    } else {
      const Field field = take_field();
      if (field == Field::Ignored) {
        skip_ = 1;
      } else if (field == Field::Folders && array) {
        in_folders_ = true;
        config_.folders.clear();
      } else {
        return fail(
            fmt::format("invalid type: {}, expected {}", description, expected_for(field)));
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
    } else if (in_folders_) {
      in_folders_ = false;
    } else if (depth_ == 0 && top_is_array_ && array_length_ > kFieldCount) {
      return fail(fmt::format("invalid length {}, expected {} with at most {} elements",
                              array_length_, kRecordName, kFieldCount));
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::span<const HugeNumber> huge_;
  NimbrelConfig config_;
  std::optional<std::string> error_;

  std::size_t depth_ = 0;           // open objects and arrays
  std::size_t skip_ = 0;            // open containers inside a skipped value
  bool top_is_array_ = false;       // the record is given as a list of values
  std::size_t array_length_ = 0;    // values seen in that list
  bool in_folders_ = false;         // inside the folders list
  Field pending_ = Field::Ignored;  // the field whose value comes next
  std::array<bool, kFieldCount> seen_{};
};

// ------------------------------------------------------------------ writing

// Owns the temporary file of a save: closes it, and removes it unless it was
// renamed into place, so a failed save leaves nothing behind.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        committed_(std::exchange(other.committed_, true)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; close can report a failed delayed write.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool committed_ = false;
};

// Creates a new file beside target with a name no other writer uses.
std::expected<TempFile, std::string> create_temp_beside(const std::filesystem::path& target) {
  const auto seed = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                    static_cast<std::size_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count());
  for (std::size_t attempt = 0; attempt < 100; ++attempt) {
    auto path = target.parent_path() / fmt::format(".{}.{}-{:x}.tmp", target.filename().string(),
                                                   ::getpid(), seed + attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) return std::unexpected(system_error_text(errno));
  }
  return std::unexpected(system_error_text(EEXIST));
}

// Replaces target's content with text so that a reader sees either the old
// file or the new one, never a part of it, and a failed write (full disk,
// no permission) leaves the old file as it was.
std::expected<void, std::string> replace_file(std::filesystem::path target,
                                              std::string_view text) {
  // A symlinked settings file keeps its link: the file it points to is
  // replaced instead.
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (ec) return std::unexpected(ec.message());
    target = std::move(resolved);
  }

  auto temp = create_temp_beside(target);
  if (!temp) return std::unexpected(temp.error());

  // Keep the permissions the user gave the file.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(temp->fd(), existing.st_mode & 07777) != 0) {
      return std::unexpected(system_error_text(errno));
    }
  }

  if (auto written = write_all(temp->fd(), text); !written) {
    return std::unexpected(system_error_text(written.error()));
  }
  if (::fsync(temp->fd()) != 0) return std::unexpected(system_error_text(errno));
  if (!temp->close()) return std::unexpected(system_error_text(errno));
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  temp->commit();

  // Make the rename itself durable; the new content is in place either way.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The whole file, none when it does not exist, or the system's error text.
std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(system_error_text(errno));
  }
  std::string content;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error_text(error));
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

}  // namespace

nlohmann::ordered_json settings_view_json(const SettingsView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hub_url"] = view.hub_url;
  out["folders"] = view.folders;
  out["has_token"] = view.has_token;
  out["show_in_dock"] = view.show_in_dock;
  out["autostart"] = view.autostart;
  return out;
}

std::expected<std::filesystem::path, std::string> config_path(const App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kConfigFileName;
}

std::expected<NimbrelConfig, std::string> parse_config(std::string_view text) {
  std::size_t consumed = 0;
  try {
    const std::vector<HugeNumber> huge = huge_numbers(text);
    std::string patched;
    std::string_view input = text;
    if (!huge.empty()) {
      patched.assign(text);
      for (const HugeNumber& number : huge) {
        patched.replace(number.at, number.token.size(), number.token.size(), ' ');
        patched[number.at] = '0';
      }
      input = patched;
    }
    ConfigReader reader(text, &consumed, huge);
    json::sax_parse(CountingIterator(input.data(), &consumed),
                    CountingIterator(input.data() + input.size(), &consumed), &reader);
    if (reader.error()) return std::unexpected(*reader.error());
    // The parser takes a NUL byte for the end of the input; it is no white
    // space, and anything after it would go unread. (Inside a string the
    // parser refuses it itself, so here it can only follow the value.)
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(with_line_column("trailing characters", text, nul + 1));
    }
    return reader.take_config();
  } catch (const std::exception& e) {
    // The reader reports faults through its callbacks; this is only reached
    // when the library itself fails (out of memory, say).
    return std::unexpected(std::string(e.what()));
  }
}

std::string serialize_config(const NimbrelConfig& config) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out = "{\n  \"hub_url\": ";
  append_json_string(out, config.hub_url);
  out += ",\n  \"folders\": ";
  if (config.folders.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < config.folders.size(); ++i) {
      out += "    ";
      append_json_string(out, config.folders[i]);
      out += i + 1 < config.folders.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += fmt::format(",\n  \"show_in_dock\": {},\n  \"autostart\": {},\n  \"debug_logging\": {}\n}}",
                     flag(config.show_in_dock), flag(config.autostart),
                     flag(config.debug_logging));
  return out;
}

std::expected<NimbrelConfig, std::string> load_config(const App& app) {
  auto path = config_path(app);
  if (!path) return std::unexpected(path.error());
  auto content = read_whole_file(*path);
  if (!content) return std::unexpected(content.error());
  if (!*content) return NimbrelConfig{};
  if (!is_valid_utf8(**content)) return std::unexpected("stream did not contain valid UTF-8");
  return parse_config(**content);
}

std::expected<void, std::string> save_config(const App& app, const NimbrelConfig& config) {
  auto path = config_path(app);
  if (!path) return std::unexpected(path.error());
  return replace_file(*path, serialize_config(config));
}

std::expected<void, std::string> modify_config(const App& app,
                                               const std::function<void(NimbrelConfig&)>& change) {
  std::lock_guard lock(app.config_write_lock());
  auto config = load_config(app);
  if (!config) return std::unexpected(config.error());
  change(*config);
  return save_config(app, *config);
}

}  // namespace nimbrel
