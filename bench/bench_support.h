#pragma once
// Small pieces the benchmark programs share: stopping with a message, the
// verdicts on a program's goals, and a temporary directory that is removed
// when the run ends.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

namespace nimbrel::bench {

[[noreturn]] inline void die(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", what, why);
  std::exit(1);
}

// The goals one program judges. Each verdict is shown beside its figure; at
// the end every missed goal is printed again on a line of its own that starts
// with "MISSED: ", which bench/run collects into its summary, and the program
// ends with status 1. A program that met every goal ends with status 0, so a
// run fails only for a goal that was missed (or a program that could not run).
class Goals {
 public:
  // Notes one goal, described with its figure for the summary line, and
  // returns met.
  bool judge(bool met, std::string missed_text) {
    if (!met) missed_.push_back(std::move(missed_text));
    return met;
  }
  static std::string_view verdict(bool met) { return met ? "met" : "MISSED"; }
  // Prints the summary lines and returns the program's exit status.
  int finish() const {
    for (const std::string& text : missed_) fmt::print("MISSED: {}\n", text);
    std::fflush(stdout);
    return missed_.empty() ? 0 : 1;
  }

 private:
  std::vector<std::string> missed_;
};

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "nimbrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp", std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbrel::bench
