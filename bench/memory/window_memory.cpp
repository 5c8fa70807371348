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
// after each of three rounds of 1,000 list refreshes: the hub sends one job
// update at a time, the program tells the page "files-changed", and the
// next update follows when the page has re-read the list (its "cmd
// get_files" line on the program's standard output). The figure after a
// round is the middle one of five readings a few refreshes apart (see
// kProbes).
//
// The reference: bench/memory/bare_webview, a 620 x 640 window with a
// default WebKitWebView on a trivial page, idle and after drawing the same
// 200 rows 1,000 times.
//
// Goals: idle, the program with its processes takes at most what the bare
// window takes in the same run (WebKit's own floor differs from machine to
// machine, so the figure is judged beside it, not against a fixed number).
// Over time, what a program that runs for months cares about is that memory
// stops growing: the web process's caches fill during the first refreshes
// and are then reused. A leak adds to every round alike, while the web
// process's JavaScript heap now and then settles one step higher (about
// 11 MiB, seen once in some fifteen rounds) and stays there. So the growth
// per 1,000 refreshes after the first 1,000 is judged as the smaller of the
// second and third rounds' growths (at most 1 MiB), with every round's
// growth shown.
//
//   window_memory --program PATH --bare PATH [--refreshes N] [--rounds R]
//                 [--settle S] [--only nimbrel|bare] [--trace]
//
// --rounds: how many rounds of N refreshes Nimbrel gets, each measured
// (3 by default; at least 2 for the growth goal; more show the trend
// further and are judged alike).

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
// Idle: at most the bare window's memory in the same run.
constexpr double kGoalIdleRatio = 1.0;
// Growth per round of refreshes after the first: the smaller of the later
// rounds' growths.
constexpr long kGoalLaterGrowthKib = 1024;

struct Options {
  std::string program;
  std::string bare;
  int refreshes = 1000;
  int rounds = 3;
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
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--settle") {
      options.settle_seconds = std::atoi(value().c_str());
    } else if (arg == "--only") {
      options.only = value();
    } else if (arg == "--trace") {
      options.trace = true;
    } else {
      die("window_memory",
          "usage: window_memory --program PATH --bare PATH [--refreshes N] [--rounds R] "
          "[--settle S] [--only nimbrel|bare] [--trace]");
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

// One measurement of a program: its label ("idle", "after 1000") and the
// tree's memory then.
struct Stage {
  std::string label;
  Snapshot memory;
};

struct Result {
  std::string name;
  pid_t pid = 0;
  std::vector<Stage> stages;  // idle first, then after each round
  long total_kib(std::size_t stage) const { return stages.at(stage).memory.total_kib(); }
};

// How a busy program's memory is read after a round of refreshes. Once
// settled, what the web process holds still depends on where in its work the
// last garbage collection fell: from one round to the next it lies anywhere
// within about 3 MiB, with no trend (measured over 5,000 refreshes). So the
// figure after a round is the middle one of kProbes readings, each taken
// after kProbeRefreshes more refreshes and a settle of its own: a level, not
// one draw of that spread.
constexpr int kProbes = 5;
constexpr int kProbeRefreshes = 10;

// Measures the tree of `root` idle, then runs `rounds` rounds of the
// refreshes and measures it after each. `drive(n)` makes n more refreshes;
// `probes` is how many readings make the figure after a round (1: one, with
// no further refreshes).
template <class Drive>
Result measure_around(std::string name, pid_t root, const Options& options, std::string_view what,
                      int rounds, int probes, Drive drive) {
  Result result{std::move(name), root, {}};
  result.stages.push_back(
      {"idle", measure(root, options.settle_seconds, options.trace, result.name + " idle")});
  if (options.refreshes == 0) return result;
  for (int round = 1; round <= rounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    drive(options.refreshes);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    fmt::print("  {} {} took {:.0f} s\n", options.refreshes, what, took.count());
    const std::string label = fmt::format("after {}", round * options.refreshes);
    std::vector<Snapshot> readings;
    for (int probe = 0; probe < probes; ++probe) {
      if (probe > 0) drive(kProbeRefreshes);
      readings.push_back(
          measure(root, options.settle_seconds, options.trace, result.name + " " + label));
    }
    std::sort(readings.begin(), readings.end(),
              [](const Snapshot& a, const Snapshot& b) { return a.total_kib() < b.total_kib(); });
    if (probes > 1) {
      std::string totals;
      for (const auto& reading : readings) totals += fmt::format(" {:.1f}", reading.total_kib() / 1024.0);
      fmt::print("  {} {}: readings{} MiB, the middle one counts\n", result.name, label, totals);
    }
    result.stages.push_back({label, readings[readings.size() / 2]});
  }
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
// when the page has re-read the list. `first` numbers the refreshes across
// rounds, so that every update carries other values.
void drive_refreshes(Child& program, nimbrel::testing::FakeHub& hub, int first, int refreshes) {
  for (int i = first; i < first + refreshes; ++i) {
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
  int done = 0;
  return measure_around("Nimbrel", program.pid(), options, "refreshes of Nimbrel's list",
                        options.rounds, kProbes, [&](int refreshes) {
                          drive_refreshes(program, hub, done, refreshes);
                          done += refreshes;
                        });
}

// ---------------------------------------------------------------- bare window

Result measure_bare(const Options& options) {
  Home home;
  Child bare(options.bare, home.env, home.root.path() / "bare.err", "");
  // Every line counts: "ready", then one "rendered N" per command.
  if (!bare.wait_count(1, 60s)) die("bare_webview", fmt::format("did not load; {}", bare.tail()));
  return measure_around("bare WebKitGTK window", bare.pid(), options,
                        "renders of the bare window's list", 1, 1, [&](int renders) {
                          bare.send(fmt::format("render {}", renders));
                          if (!bare.wait_count(2, 30min)) {
                            die("bare_webview", fmt::format("did not render; {}", bare.tail()));
                          }
                        });
}

// ---------------------------------------------------------------- report

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print_result(const Result& r) {
  fmt::print("{} (pid {})\n", r.name, r.pid);
  // Memory by role (the program, its web process, its network process) at
  // each stage, with the growth from one stage to the next.
  std::vector<std::string> order;
  std::map<std::string, std::vector<long>> by_role;
  for (std::size_t stage = 0; stage < r.stages.size(); ++stage) {
    for (const auto& p : r.stages[stage].memory.processes) {
      const std::string role = role_of(p, r.pid);
      auto& figures = by_role[role];
      if (figures.empty()) {
        order.push_back(role);
        figures.assign(r.stages.size(), 0);
      }
      figures[stage] += p.pss_kib;
    }
  }
  order.push_back("total");
  auto& total = by_role["total"];
  for (std::size_t stage = 0; stage < r.stages.size(); ++stage) total.push_back(r.total_kib(stage));
  std::string header = fmt::format("  {:<24}", "process");
  for (std::size_t stage = 0; stage < r.stages.size(); ++stage) {
    header += fmt::format(" {:>12}", r.stages[stage].label + " MiB");
    if (stage > 0) header += fmt::format(" {:>9}", "growth");
  }
  fmt::print("{}\n", header);
  for (const auto& role : order) {
    const auto& figures = by_role[role];
    std::string line = fmt::format("  {:<24}", role);
    for (std::size_t stage = 0; stage < figures.size(); ++stage) {
      line += fmt::format(" {:>12.1f}", mib(figures[stage]));
      if (stage > 0) line += fmt::format(" {:>+9.1f}", mib(figures[stage] - figures[stage - 1]));
    }
    fmt::print("{}\n", line);
  }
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

  if (nimbrel_result) print_result(*nimbrel_result);
  if (bare_result) print_result(*bare_result);
  Goals goals;
  if (nimbrel_result && bare_result) {
    const long idle = nimbrel_result->total_kib(0);
    const long bare_idle = bare_result->total_kib(0);
    const double ratio = static_cast<double>(idle) / static_cast<double>(bare_idle);
    const bool met = goals.judge(
        ratio <= kGoalIdleRatio,
        fmt::format("window memory idle: {:.1f} MiB against the bare window's {:.1f} MiB, a ratio "
                    "of {:.2f} (goal: at most {:.2f})",
                    mib(idle), mib(bare_idle), ratio, kGoalIdleRatio));
    fmt::print("Goal idle, Nimbrel / bare window <= {:.2f}: {:.1f} / {:.1f} MiB = {:.2f}, {}\n",
               kGoalIdleRatio, mib(idle), mib(bare_idle), ratio, Goals::verdict(met));
  }
  if (nimbrel_result && nimbrel_result->stages.size() >= 3) {
    const int n = options.refreshes;
    const Result& r = *nimbrel_result;
    const long first = r.total_kib(1) - r.total_kib(0);
    std::string steps;
    long later = 0;
    for (std::size_t stage = 2; stage < r.stages.size(); ++stage) {
      const long step = r.total_kib(stage) - r.total_kib(stage - 1);
      later = stage == 2 ? step : std::min(later, step);
      steps += fmt::format("{}{} to {}: {:+.1f} MiB", stage == 2 ? "" : ", ", (stage - 1) * n,
                           stage * n, mib(step));
    }
    const bool met = goals.judge(
        later <= kGoalLaterGrowthKib,
        fmt::format("window memory growth per {} refreshes after the first {}: {:+.1f} MiB at "
                    "the least ({}; goal: at most {:.0f} MiB)",
                    n, n, mib(later), steps, mib(kGoalLaterGrowthKib)));
    fmt::print("Goal growth per {} refreshes after the first {} <= {:.0f} MiB: {}; the least "
               "{:+.1f} MiB, {} (the first {}: {:+.1f} MiB)\n",
               n, n, mib(kGoalLaterGrowthKib), steps, mib(later), Goals::verdict(met), n,
               mib(first));
  }
  return goals.finish();
}
