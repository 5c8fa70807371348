/*
 * Measures memory from Linux's /proc: the proportional set size of a process and everything below
 * it, and which other processes have the WebKit library mapped. process_tree_memory reads every
 * process's parent from its stat file, walks that map from the root to collect the descendants,
 * then reads each one's Pss from smaps_rollup. total_kib sums those figures. A process that
 * vanishes or cannot be read between the steps is left out rather than failing the call.
 */
#include "memory/process_memory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace nimbrel::bench {
namespace {

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // read from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "123 (a b) S 1 ..." the text after the last ')' is " S 1 ...", so the state reads as 'S'
  // and the parent as 1.
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::optional<long> pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    if (!view.starts_with("Pss:")) continue;
    view.remove_prefix(4);
    while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
    long kib = 0;
    // from_chars stops at the first non-digit, so "Pss:   1234 kB" yields 1234; a line with no
    // number ends the search with nullopt.
    if (std::from_chars(view.data(), view.data() + view.size(), kib).ec != std::errc{}) break;
    return kib;
  }
  return std::nullopt;
}

std::vector<ProcessMemory> process_tree_memory(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> tree{root};
  // An index is used because tree grows while it is scanned, and push_back would invalidate
  // iterators. This makes the walk breadth-first.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  // The root stays first, and its descendants follow sorted by pid.
  std::sort(tree.begin() + 1, tree.end());
  std::vector<ProcessMemory> result;
  for (pid_t pid : tree) {
    if (auto pss = pss_kib(pid)) result.push_back({pid, comm_of(pid), *pss});
  }
  return result;
}

std::vector<pid_t> other_webkit_processes(const std::vector<pid_t>& ours) {
  std::vector<pid_t> others;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    if (std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
    std::ifstream maps(entry.path() / "maps");
    std::string line;
    while (std::getline(maps, line)) {
      // Each line of maps names a mapped file, so a substring match finds the library wherever it
      // is installed.
      if (line.find("libwebkit2gtk-4.1.so") != std::string::npos) {
        others.push_back(pid);
        break;
      }
    }
  }
  return others;
}

long total_kib(const std::vector<ProcessMemory>& tree) {
  long sum = 0;
  for (const auto& process : tree) sum += process.pss_kib;
  return sum;
}

}  // namespace nimbrel::bench
