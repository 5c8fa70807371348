// window_memory: how much memory Nimbrel's window costs, side by side with
// a bare WebKitGTK window in the same run. Runs inside a desktop session
// (scripts/test-session: Xvfb, D-Bus, keyring); `make bench` starts it so.
//
// Nimbrel: the real program (the release build), with a fresh HOME, a
// database of 200 finished samples (about 2 KB of results each, every fifth
// a control), a hub (the tests' fake hub on 127.0.0.1) whose event stream
// is open and a token in the keyring. Its window opens on the Status tab
// and lists the 200 rows. Measured: the PSS of the program and of every
// process it started (WebKit's web and network processes), once idle and
// once after 1,000 refreshes: the hub sends one job update at a time, the
// program tells the page "files-changed", and the next update follows when
// the page has re-read the list (its "cmd get_files" line on the program's
// standard output).
//
// The reference: bench/memory/bare_webview, a 620 x 640 window with a
// default WebKitWebView on a trivial page, idle and after drawing the same
// 200 rows 1,000 times.
//
//   window_memory --program PATH --bare PATH [--refreshes N] [--settle S]
//                 [--only nimbrel|bare] [--trace]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "memory/process_memory.h"
#include "memory/sample_rows.h"
#include "shell/linux/secret_store.h"
#include "store/db.h"
#include "store/pipeline_queries.h"
#include "store/token_store.h"
#include "support/fake_hub.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::bench::die;
using nimbrel::bench::Goals;
using nimbrel::bench::ProcessMemory;
using nimbrel::bench::TempDir;

constexpr const char* kToken = "bench-token";
constexpr const char* kRefreshLine = "cmd get_files";
constexpr long kGoalIdleKib = 180 * 1024;
constexpr long kGoalGrowthKib = 5 * 1024;

struct Options {
  std::string program;
  std::string bare;
  int refreshes = 1000;
  int settle_seconds = 20;
  std::string only;
  bool trace = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("window_memory", fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--program") {
      options.program = value();
    } else if (arg == "--bare") {
      options.bare = value();
    } else if (arg == "--refreshes") {
      options.refreshes = std::atoi(value().c_str());
    } else if (arg == "--settle") {
      options.settle_seconds = std::atoi(value().c_str());
    } else if (arg == "--only") {
      options.only = value();
    } else if (arg == "--trace") {
      options.trace = true;
    } else {
      die("window_memory",
          "usage: window_memory --program PATH --bare PATH [--refreshes N] [--settle S] "
          "[--only nimbrel|bare] [--trace]");
    }
  }
  if (options.only != "bare" && !fs::exists(options.program)) {
    die("window_memory", fmt::format("no program at {:?} (build the release preset)", options.program));
  }
  if (options.only != "nimbrel" && !fs::exists(options.bare)) {
    die("window_memory", fmt::format("no bare window at {:?}", options.bare));
  }
  return options;
}

// A HOME and XDG directories of its own, so that each program starts with
// no settings, caches or web data left by another.
struct Home {
  TempDir root;
  std::map<std::string, std::string> env;
  fs::path data_dir;
  fs::path config_dir;

  Home() {
    const fs::path home = root.path() / "home";
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local/share").string()},
           {"XDG_STATE_HOME", (home / ".local/state").string()},
           {"XDG_CACHE_HOME", (home / ".cache").string()},
           {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
           // Both windows without the accessibility bus, which the session
           // does not run.
           {"NO_AT_BRIDGE", "1"},
           {"GDK_BACKEND", "x11"}};
    for (const auto& [key, dir] : env) {
      if (key.starts_with("XDG_") || key == "HOME") fs::create_directories(dir);
    }
    fs::permissions(root.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    config_dir = home / ".config/com.quessel.nimbrel";
    data_dir = home / ".local/share/com.quessel.nimbrel";
  }
};

// A started program: its standard output is read on a thread of its own
// (the program must never block on a full pipe), counting the lines that
// hold a given text; its standard input stays open for commands.
class Child {
 public:
  Child(const std::string& path, const std::map<std::string, std::string>& overrides,
        const fs::path& stderr_file, std::string counted)
      : counted_(std::move(counted)) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) die("pipe", std::strerror(errno));
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::string key(entry.substr(0, entry.find('=')));
      if (!overrides.contains(key) && !key.starts_with("XDG_")) env_text.emplace_back(entry);
    }
    for (const auto& [key, value] : overrides) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ < 0) die("fork", std::strerror(errno));
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      char* args[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execve(path.c_str(), args, envp.data());
      ::_exit(127);
    }
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      die("window_memory", "cannot write to the program");
    }
  }

  // Waits until at least n counted lines arrived; false on timeout or when
  // the program ended.
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n || ended_; }) && count_ >= n;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string tail() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : last_lines_) text += line + "\n";
    return text;
  }

  // Ends the program and every process it started, each by its id.
  void stop() {
    if (pid_ <= 0) return;
    std::vector<pid_t> tree;
    for (const auto& process : nimbrel::bench::process_tree_memory(pid_)) tree.push_back(process.pid);
    ::kill(pid_, SIGTERM);
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (pid_t pid : tree) {
      if (pid != pid_) ::kill(pid, SIGKILL);
    }
    // The web processes are not our children: wait until they are gone, so
    // that the next measurement does not share pages with them.
    for (pid_t pid : tree) {
      for (int i = 0; i < 200 && fs::exists(fmt::format("/proc/{}", pid)); ++i) {
        std::this_thread::sleep_for(50ms);
      }
    }
    pid_ = -1;
    reader_.join();
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pending.substr(start, end - start);
        std::lock_guard lock(mutex_);
        if (line.find(counted_) != std::string::npos) ++count_;
        last_lines_.push_back(std::move(line));
        if (last_lines_.size() > 20) last_lines_.pop_front();
      }
      pending.erase(0, start);
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::string counted_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  bool ended_ = false;
  std::deque<std::string> last_lines_;
};

// ---------------------------------------------------------------- measuring

struct Snapshot {
  std::vector<ProcessMemory> processes;
  long total_kib() const { return nimbrel::bench::total_kib(processes); }
};

std::string role_of(const ProcessMemory& process, pid_t root) {
  if (process.pid == root) return process.name;
  if (process.name.starts_with("WebKitWebProc")) return "WebKitWebProcess";
  if (process.name.starts_with("WebKitNetwork")) return "WebKitNetworkProcess";
  if (process.name.starts_with("WebKitGPU")) return "WebKitGPUProcess";
  return process.name;
}

// Lets the processes settle (WebKit frees caches and collects garbage on
// timers of its own), then takes three samples a second apart and keeps the
// middle one of the totals.
Snapshot measure(pid_t root, int settle_seconds, bool trace, std::string_view label) {
  for (int s = 0; s < settle_seconds; ++s) {
    std::this_thread::sleep_for(1s);
    if (trace) {
      auto tree = nimbrel::bench::process_tree_memory(root);
      std::string parts;
      for (const auto& p : tree) parts += fmt::format(" {}={:.1f}", role_of(p, root), p.pss_kib / 1024.0);
      fmt::print("  [{} +{:>2}s] total {:.1f} MiB:{}\n", label, s + 1,
                 nimbrel::bench::total_kib(tree) / 1024.0, parts);
    }
  }
  std::vector<Snapshot> samples;
  bool waited = false;
  const auto deadline = std::chrono::steady_clock::now() + 10min;
  while (samples.size() < 3) {
    if (!samples.empty()) std::this_thread::sleep_for(1s);
    Snapshot snapshot{nimbrel::bench::process_tree_memory(root)};
    std::vector<pid_t> ours;
    for (const auto& p : snapshot.processes) ours.push_back(p.pid);
    // A sample taken while another WebKit program shares the library pages
    // is not comparable: wait for the machine to be quiet again.
    if (!nimbrel::bench::other_webkit_processes(ours).empty() &&
        std::chrono::steady_clock::now() < deadline) {
      if (!waited) fmt::print("  ({}: waiting for other WebKit programs on this machine to end)\n", label);
      waited = true;
      samples.clear();
      std::this_thread::sleep_for(2s);
      continue;
    }
    samples.push_back(std::move(snapshot));
  }
  std::sort(samples.begin(), samples.end(),
            [](const Snapshot& a, const Snapshot& b) { return a.total_kib() < b.total_kib(); });
  return samples[1];
}

struct Result {
  std::string name;
  pid_t pid = 0;
  Snapshot idle;
  Snapshot after;
};

// Measures the tree of `root` idle, runs `drive` (the refreshes, when there
// are any) and measures it again.
template <class Drive>
Result measure_around(std::string name, pid_t root, const Options& options, std::string_view what,
                      Drive drive) {
  Result result{std::move(name), root, {}, {}};
  result.idle = measure(root, options.settle_seconds, options.trace, result.name + " idle");
  if (options.refreshes == 0) {
    result.after = result.idle;
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  drive();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  fmt::print("  {} {} took {:.0f} s\n", options.refreshes, what, took.count());
  result.after = measure(root, options.settle_seconds, options.trace, result.name + " after");
  return result;
}

// ---------------------------------------------------------------- Nimbrel

void write_database(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  auto connection = nimbrel::open_db(data_dir);
  if (!connection) die("nimbrel.db", connection.error());
  nimbrel::Db db(std::move(*connection));
  for (const auto& row : nimbrel::bench::sample_rows()) {
    const auto& job = row.job;
    auto ok = [](auto result, std::string_view what) {
      if (!result) die(what, result.error());
    };
    ok(nimbrel::insert_file(db, row.sha256, row.path, row.filename, "queued"), "insert_file");
    ok(nimbrel::mark_uploaded(db, row.sha256, row.job_id), "mark_uploaded");
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!job.contains(key)) return std::nullopt;
      return job[key].is_string() ? job[key].get<std::string>() : job[key].dump();
    };
    auto number = [&](const char* key) -> std::optional<std::int64_t> {
      if (!job.contains(key)) return std::nullopt;
      return job[key].get<std::int64_t>();
    };
    nimbrel::JobValues values;
    values.sample_name = text("sampleName");
    values.sample_type = text("type");
    if (job.contains("qcPassed")) values.qc_passed = job["qcPassed"].get<bool>();
    values.lims_order_id = number("limsOrderId");
    values.batch_name = text("batchName");
    values.batch_row = number("batchRow");
    values.vial = text("vial");
    values.injection_started_at = text("injectionStartedAt");
    values.injection_ended_at = text("injectionEndedAt");
    values.error = text("error");
    values.error_code = text("errorCode");
    values.results = text("results");
    const std::string hub_status = job["status"];
    const std::string status = hub_status == "filled"         ? "submitted_lims"
                               : hub_status == "skipped_lims" ? "done_no_lims"
                                                              : hub_status;
    ok(nimbrel::update_from_job(db, row.job_id, status, values), "update_from_job");
  }
}

// One refresh at a time: the hub sends a job update, and the next follows
// when the page has re-read the list.
void drive_refreshes(Child& program, nimbrel::testing::FakeHub& hub, int refreshes) {
  for (int i = 0; i < refreshes; ++i) {
    const int index = i % nimbrel::bench::kSampleRows;
    const auto& row_job = nimbrel::bench::sample_job(index, i + 1);
    nlohmann::json event = {{"jobId", fmt::format("job-{:06}", 700000 + index)},
                            {"status", row_job["status"]},
                            {"job", row_job}};
    const std::size_t before = program.count();
    hub.push_events("data: " + event.dump() + "\n\n");
    if (!program.wait_count(before + 1, 15s)) {
      die("nimbrel", fmt::format("refresh {} did not happen; its last lines:\n{}", i + 1, program.tail()));
    }
  }
}

Result measure_nimbrel(const Options& options) {
  Home home;
  nimbrel::testing::FakeHub hub;
  hub.add_token(kToken, "rw");
  nimbrel::SecretServiceStore keyring;
  if (auto stored = keyring.write(nimbrel::kTokenService, nimbrel::kTokenUser, kToken); !stored) {
    die("keyring", "cannot store the token (run inside scripts/test-session)");
  }
  const fs::path folder = home.root.path() / "results";
  fs::create_directories(folder);
  fs::create_directories(home.config_dir);
  std::ofstream(home.config_dir / "config.json")
      << nlohmann::json{{"hub_url", hub.url()}, {"folders", {folder.string()}}}.dump(2);
  write_database(home.data_dir);

  Child program(options.program, home.env, home.root.path() / "nimbrel.err", kRefreshLine);
  if (!program.wait_count(1, 60s) || !hub.wait_for_streams(1, 30s)) {
    die("nimbrel", fmt::format("the window did not list the rows, or the event stream did not "
                               "open; its last lines:\n{}",
                               program.tail()));
  }
  return measure_around("Nimbrel", program.pid(), options, "refreshes of Nimbrel's list", [&] {
    drive_refreshes(program, hub, options.refreshes);
  });
}

// ---------------------------------------------------------------- bare window

Result measure_bare(const Options& options) {
  Home home;
  Child bare(options.bare, home.env, home.root.path() / "bare.err", "");
  // Every line counts: "ready", then one "rendered N" per command.
  if (!bare.wait_count(1, 60s)) die("bare_webview", fmt::format("did not load; {}", bare.tail()));
  return measure_around("bare WebKitGTK window", bare.pid(), options, "renders of the bare window's list", [&] {
    bare.send(fmt::format("render {}", options.refreshes));
    if (!bare.wait_count(2, 30min)) die("bare_webview", fmt::format("did not render; {}", bare.tail()));
  });
}

// ---------------------------------------------------------------- report

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print_result(const Result& r, int refreshes) {
  fmt::print("{} (pid {})\n", r.name, r.pid);
  fmt::print("  {:<24} {:>10} {:>18} {:>9}\n", "process", "idle MiB", fmt::format("after {} MiB", refreshes),
             "growth");
  std::map<std::string, std::pair<long, long>> by_role;
  std::vector<std::string> order;
  auto add = [&](const Snapshot& s, bool after) {
    for (const auto& p : s.processes) {
      const std::string role = role_of(p, r.pid);
      if (!by_role.contains(role)) order.push_back(role);
      (after ? by_role[role].second : by_role[role].first) += p.pss_kib;
    }
  };
  add(r.idle, false);
  add(r.after, true);
  for (const auto& role : order) {
    const auto [idle, after] = by_role[role];
    fmt::print("  {:<24} {:>10.1f} {:>18.1f} {:>+9.1f}\n", role, mib(idle), mib(after), mib(after - idle));
  }
  fmt::print("  {:<24} {:>10.1f} {:>18.1f} {:>+9.1f}\n", "total", mib(r.idle.total_kib()),
             mib(r.after.total_kib()), mib(r.after.total_kib() - r.idle.total_kib()));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Progress lines show as they happen, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::getenv("DISPLAY") == nullptr) die("window_memory", "no DISPLAY: run inside scripts/test-session");
  fmt::print("Window memory: PSS from /proc/<pid>/smaps_rollup, settled {} s, {} refreshes\n",
             options.settle_seconds, options.refreshes);
  std::optional<Result> nimbrel_result;
  std::optional<Result> bare_result;
  if (options.only != "bare") nimbrel_result = measure_nimbrel(options);
  if (options.only != "nimbrel") bare_result = measure_bare(options);

  if (nimbrel_result) print_result(*nimbrel_result, options.refreshes);
  if (bare_result) print_result(*bare_result, options.refreshes);
  if (nimbrel_result && bare_result) {
    const double idle_ratio = static_cast<double>(nimbrel_result->idle.total_kib()) /
                              static_cast<double>(bare_result->idle.total_kib());
    const double after_ratio = static_cast<double>(nimbrel_result->after.total_kib()) /
                               static_cast<double>(bare_result->after.total_kib());
    fmt::print("Nimbrel / bare window: idle {:.2f}, after {} refreshes {:.2f}\n", idle_ratio,
               options.refreshes, after_ratio);
  }
  Goals goals;
  if (nimbrel_result) {
    const long idle = nimbrel_result->idle.total_kib();
    const long growth = nimbrel_result->after.total_kib() - idle;
    const bool idle_met = goals.judge(
        idle <= kGoalIdleKib, fmt::format("window memory idle: {:.1f} MiB (goal: at most 180 MiB)",
                                          mib(idle)));
    const bool growth_met = goals.judge(
        growth <= kGoalGrowthKib,
        fmt::format("window memory growth over {} refreshes: {:+.1f} MiB (goal: at most 5 MiB)",
                    options.refreshes, mib(growth)));
    fmt::print("Goal idle <= 180 MiB: {:.1f} MiB, {}; growth <= 5 MiB: {:+.1f} MiB, {}\n", mib(idle),
               Goals::verdict(idle_met), mib(growth), Goals::verdict(growth_met));
  }
  return goals.finish();
}
