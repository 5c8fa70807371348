// Figure for the event stream: how many server-sent events per second it
// turns into row updates, against bare autocommit UPDATE statements by job
// id on the same database in the same run.
//
// 10,000 rows with distinct job ids. Each round the fake hub pushes one
// status change per row over an open stream (100 events per chunk); the
// round ends when the last update told the window ("files-changed"). The
// reference runs "UPDATE files SET status = ?2, updated_at = datetime('now')
// WHERE job_id = ?1" once per job, prepared once, each its own commit. The
// stream's update reads the previous status first and writes status and
// batch name; both sides flush every commit to disk. Rounds alternate
// between the two sides and alternate the status so that every event is a
// change; figures are medians. Also run with the database in /dev/shm, where
// a commit costs no flush and the stream's own work shows.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/app.h"
#include "core/log_facility.h"
#include "events/event_stream.h"
#include "platform/credential_store.h"
#include "store/config.h"
#include "store/db.h"
#include "store/pipeline_queries.h"
#include "store/token_store.h"
#include "bench_support.h"
#include "support/fake_hub.h"
#include "support/memory_credential_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10'000;
constexpr int kEventsPerChunk = 100;
constexpr int kRounds = 3;
constexpr const char* kToken = "bench-token";

using nimbrel::bench::die;
using nimbrel::bench::TempDir;


// Counts "files-changed" so a round knows when its last event was applied.
class CountingSink final : public nimbrel::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(5), [&] { return count_ >= n; })) {
      die("events", fmt::format("only {} of {} updates applied", count_, n));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string job_id(int i) { return fmt::format("job-{:05}", i); }

// One database with its App and its open event stream.
struct Side {
  explicit Side(const fs::path& parent, const std::string& hub_url) : dir(parent) {
    app = std::make_unique<nimbrel::App>(
        nimbrel::AppPaths{dir.path() / "config", dir.path() / "data", dir.path() / "logs"}, sink,
        nimbrel::PlatformServices{.credentials = &credentials});
    nimbrel::NimbrelConfig config;
    config.hub_url = hub_url;
    if (auto saved = nimbrel::save_config(*app, config); !saved) die("save_config", saved.error());
    if (auto stored = nimbrel::store_token(*app, kToken); !stored) die("store_token", stored.error());
    auto connection = nimbrel::open_db(*app->data_dir());
    if (!connection) die("open_db", connection.error());
    db = std::make_shared<nimbrel::Db>(std::move(*connection));
    app->set_db(db);
    for (int i = 0; i < kRows; ++i) {
      const std::string sha = fmt::format("{:064x}", i);
      if (auto r = nimbrel::insert_file(*db, sha, "/w/" + sha, sha + ".gcd", "queued"); !r) {
        die("insert_file", r.error());
      }
      if (auto r = nimbrel::mark_uploaded(*db, sha, job_id(i)); !r) die("mark_uploaded", r.error());
    }
    // Finished with a batch name: nothing is in flight, so connecting asks
    // the hub nothing and the stream carries all the news.
    exec("UPDATE files SET status = 'done_no_lims', batch_name = 'B'");
  }
  ~Side() { stream.request_stop(); }

  void exec(const std::string& sql) {
    auto guard = nimbrel::lock_db(*db);
    if (!guard) die("lock_db", guard.error());
    (*guard)->exec(sql);
  }
  void check_all(std::string_view status) {
    auto guard = nimbrel::lock_db(*db);
    if (!guard) die("lock_db", guard.error());
    SQLite::Statement count(guard->connection(), "SELECT COUNT(*) FROM files WHERE status = ?1");
    count.bind(1, std::string(status));
    count.executeStep();
    if (count.getColumn(0).getInt() != kRows) die("check", fmt::format("not every row {}", status));
  }

  TempDir dir;
  CountingSink sink;
  // The token lives in memory: the keyring is not what is measured.
  nimbrel::testing::MemoryCredentialStore credentials;
  std::unique_ptr<nimbrel::App> app;
  std::shared_ptr<nimbrel::Db> db;
  std::jthread stream;
};

// The chunks of one round: one status change per row.
std::vector<std::string> event_chunks(std::string_view status) {
  std::vector<std::string> chunks;
  for (int start = 0; start < kRows; start += kEventsPerChunk) {
    std::string text;
    for (int i = start; i < std::min(kRows, start + kEventsPerChunk); ++i) {
      text += fmt::format("data: {{\"jobId\":\"{}\",\"status\":\"{}\"}}\n\n", job_id(i), status);
    }
    chunks.push_back(std::move(text));
  }
  return chunks;
}

double stream_round(nimbrel::testing::FakeHub& hub, Side& side, std::string_view status) {
  const auto chunks = event_chunks(status);
  const std::size_t target = side.sink.count() + kRows;
  const auto start = Clock::now();
  for (const auto& chunk : chunks) {
    if (hub.push_events(chunk) != 1) die("push_events", "the stream is not open");
  }
  side.sink.wait_for(target);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_round(Side& side, std::string_view status) {
  auto guard = nimbrel::lock_db(*side.db);
  if (!guard) die("lock_db", guard.error());
  SQLite::Statement update(guard->connection(),
                           "UPDATE files SET status = ?2, updated_at = datetime('now') "
                           "WHERE job_id = ?1");
  const auto start = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    update.bind(1, job_id(i));
    update.bind(2, std::string(status));
    update.exec();
    update.reset();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double stream_per_s;
  double bare_per_s;
  double ratio;
};

Figures measure(nimbrel::testing::FakeHub& hub, Side& side) {
  nimbrel::EventStreamTiming timing;
  timing.reconcile_interval = std::chrono::hours(1);
  side.stream = nimbrel::spawn_event_stream(*side.app, timing);
  if (!hub.wait_for_streams(1)) die("stream", "did not open");

  std::vector<double> stream_rates, bare_rates, ratios;
  // Warm-up round of each (page cache, the hub's threads).
  stream_round(hub, side, "calculated");
  bare_round(side, "calculating");
  for (int round = 0; round < kRounds; ++round) {
    const std::string_view first = round % 2 ? "calculating" : "calculated";
    const std::string_view second = round % 2 ? "calculated" : "calculating";
    const double stream_s = stream_round(hub, side, first);
    side.check_all(first);
    const double bare_s = bare_round(side, second);
    side.check_all(second);
    stream_rates.push_back(kRows / stream_s);
    bare_rates.push_back(kRows / bare_s);
    ratios.push_back(stream_rates.back() / bare_rates.back());
  }
  side.stream.request_stop();
  side.stream.join();
  hub.close_streams();
  return {median(stream_rates), median(bare_rates), median(ratios)};
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Records are formatted as always but go nowhere: two lines per event
  // would drown the figures.
  nimbrel::log::LogOptions quiet;
  quiet.stdout_writer = [](std::string_view) {};
  nimbrel::log::set_log_facility(std::make_shared<nimbrel::log::LogFacility>(std::move(quiet)));

  nimbrel::testing::FakeHub hub;
  fmt::print("{} rows with distinct job ids, one status change each per round; medians of {} "
             "rounds\n",
             kRows, kRounds);
  const auto report = [](std::string_view where, const Figures& f) {
    fmt::print("database {:<28} event stream {:>7.0f} events/s   bare UPDATE {:>7.0f} /s   "
               "ratio {:.2f}\n",
               where, f.stream_per_s, f.bare_per_s, f.ratio);
  };
  {
    Side disk(fs::temp_directory_path(), hub.url());
    report("on disk", measure(hub, disk));
  }
  if (fs::is_directory("/dev/shm")) {
    Side memory("/dev/shm", hub.url());
    report("in /dev/shm (no disk flush)", measure(hub, memory));
  }
  nimbrel::log::set_log_facility(nullptr);
  return 0;
}
