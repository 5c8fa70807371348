#pragma once
// Proportional set size (PSS) of a process and of the processes it started,
// read from /proc/<pid>/smaps_rollup. PSS counts each shared page by the
// share of the processes mapping it, so the figures of a program and its
// web processes add up without counting a shared library twice.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::bench {

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;  // /proc/<pid>/comm
  long pss_kib = 0;
};

// The PSS of one process in KiB; none when it is gone or unreadable.
std::optional<long> pss_kib(pid_t pid);

// The process and all its descendants, the process first, then its
// descendants in the order of their ids.
std::vector<ProcessMemory> process_tree_memory(pid_t root);

// Processes outside `ours` that map WebKit's library. PSS divides each
// shared page among all processes that map it, so while another WebKit
// program runs on the machine, ours look smaller than they are.
std::vector<pid_t> other_webkit_processes(const std::vector<pid_t>& ours);

// Sum of the tree's PSS.
long total_kib(const std::vector<ProcessMemory>& tree);

}  // namespace nimbrel::bench
