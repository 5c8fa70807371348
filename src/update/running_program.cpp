#include "update/running_program.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/os_error.h"

namespace nimbrel {
namespace {

// What the kernel appends to the link of a file that is no longer in any
// folder.
constexpr std::string_view kDeletedMark = " (deleted)";

}  // namespace

std::expected<RunningProgram, std::string> running_program(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::unexpected(ec.message());
  // stat follows the link to the file itself, which the running program
  // keeps alive whatever became of its name.
  struct stat running {};
  if (::stat(link.c_str(), &running) != 0) return std::unexpected(system_error_text(errno));
  std::string text = target.string();
  if (running.st_nlink == 0 && text.ends_with(kDeletedMark)) {
    text.resize(text.size() - kDeletedMark.size());
    target = text;
  }
  return RunningProgram{std::move(target), running.st_dev, running.st_ino};
}

std::expected<void, std::string> still_in_place(const RunningProgram& program) {
  struct stat now {};
  if (::lstat(program.path.c_str(), &now) == 0 && now.st_dev == program.device &&
      now.st_ino == program.inode) {
    return {};
  }
  return std::unexpected(fmt::format(
      "the running program's file {} was deleted or replaced; start the program again before "
      "installing an update",
      program.path.string()));
}

}  // namespace nimbrel
