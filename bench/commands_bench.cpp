// Figures for the window's list commands on a database that has run for
// years: 100,000 rows with realistic names, batches, statuses and about
// 2 KB of results each.
//
// Each case is timed four ways on the same rows in the same run:
//  - through the dispatcher: decoding, the entry line, the statement and the
//    JSON text of the reply, as the window's call runs it;
//  - the bare statement and the JSON text of its reply, written by the same
//    functions the command's body calls, without the dispatcher: the work
//    the page's call cannot do without;
//  - the bare statement alone (the rows read, no JSON);
//  - the bare statement on a copy without the list indexes, as databases of
//    earlier versions were before they gained them.
// The first two are timed in alternating calls, so that a busy machine slows
// both alike. Figures are medians of many calls.
//
// Goals, each case: through the dispatcher within its time (5 ms for a list,
// 60 ms for a search, 10 ms for the batch list, whose DISTINCT walks the
// whole batch index however few batches there are), and at most 30 % over
// the statement with its JSON text. A missed goal makes the program end with
// status 1 (bench_support.h).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "commands/dispatcher.h"
#include "core/app.h"
#include "core/log_facility.h"
#include "store/db.h"
#include "store/file_row.h"
#include "store/window_queries.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::bench::die;
using nimbrel::bench::Goals;
using nimbrel::bench::TempDir;

constexpr int kRows = 100'000;
constexpr int kCalls = 41;
constexpr double kOverheadGoal = 0.3;  // over the statement with its JSON text

// Results of one analysed sample: eight analytes with QC limits and two
// group rows, about 2 KB as the hub sends them.
std::string results_text(std::mt19937& rng) {
  std::string out = "[";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"j({{"name":"Analyte {:02} (C{}:{} methyl ester)","kind":"acid","value":{:.4f},"unit":"g/100g","qc":{{"low":{:.2f},"high":{:.2f},"passed":true}}}})j",
        i, 10 + i, i % 4, std::uniform_real_distribution<>(0, 40)(rng), 0.5 + i, 1.5 + i);
  }
  out += R"(,{"name":"Saturated","kind":"group","value":31.5},{"name":"Unsaturated","kind":"group","value":68.5}])";
  return out;
}

void fill(nimbrel::Db& db) {
  std::mt19937 rng(7);
  auto guard = nimbrel::lock_db(db);
  if (!guard) die("lock", guard.error());
  SQLite::Database& connection = guard->connection();
  SQLite::Transaction transaction(connection);
  SQLite::Statement insert(
      connection,
      "INSERT INTO files (sha256, path, filename, status, job_id, sample_name, sample_type, "
      "qc_passed, batch_name, batch_row, vial, injection_started_at, results, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "datetime('2022-01-01', ?14), datetime('2022-01-01', ?14))");
  // Four years of a busy instrument: batches of 40 injections; most rows
  // finished, a few failed, the newest still moving.
  for (int i = 0; i < kRows; ++i) {
    const int batch = i / 40;
    const std::string filename = fmt::format("{:05}_Run{:04}_S{:02}.gcd", i, batch, i % 40);
    const double share = static_cast<double>(i) / kRows;
    const char* status = share > 0.9995 ? "queued"
                         : i % 97 == 0  ? "failed"
                         : i % 53 == 0  ? "duplicate"
                         : i % 7 == 0   ? "done_no_lims"
                                        : "submitted_lims";
    insert.bind(1, fmt::format("{:064x}", i));
    insert.bind(2, "/data/instrument/exports/" + filename);
    insert.bind(3, filename);
    insert.bind(4, status);
    insert.bind(5, fmt::format("job-{}", i));
    insert.bind(6, fmt::format("Sample {}-{:03}", batch, i % 40));
    insert.bind(7, i % 40 == 0 ? "control" : (i % 40 == 1 ? "heptan" : "sample"));
    insert.bind(8, 1);
    insert.bind(9, fmt::format("Run{:04}.gcb", batch));
    insert.bind(10, i % 40);
    insert.bind(11, fmt::format("{}", i % 100));
    insert.bind(12, "2024-05-01T10:00:00Z");
    insert.bind(13, results_text(rng));
    insert.bind(14, fmt::format("+{} minutes", i * 20));
    insert.exec();
    insert.reset();
  }
  transaction.commit();
}

struct Case {
  const char* name;
  const char* command;
  nlohmann::json args;
  double goal_ms;
};

double elapsed_ms(const std::function<void()>& op) {
  const auto start = Clock::now();
  op();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

double median_ms(const std::function<void()>& op) {
  op();  // warm the page cache and the statement
  std::vector<double> times;
  for (int i = 0; i < kCalls; ++i) times.push_back(elapsed_ms(op));
  return median(times);
}

// The medians of two operations timed in alternating calls, the first of
// each pair swapped every round.
std::pair<double, double> alternating_medians_ms(const std::function<void()>& a,
                                                 const std::function<void()>& b) {
  a();
  b();
  std::vector<double> a_times, b_times;
  for (int i = 0; i < kCalls; ++i) {
    if (i % 2 == 0) {
      a_times.push_back(elapsed_ms(a));
      b_times.push_back(elapsed_ms(b));
    } else {
      b_times.push_back(elapsed_ms(b));
      a_times.push_back(elapsed_ms(a));
    }
  }
  return {median(a_times), median(b_times)};
}

// The statement a case runs, without the dispatcher. With reply_text, also
// the JSON text of the reply, written by the functions the command's body
// calls (store/file_row.h, store/window_queries.h).
void bare(nimbrel::Db& db, const Case& c, bool reply_text) {
  if (std::string_view(c.command) == "get_batches") {
    auto list = nimbrel::list_batches(db);
    if (!list) die("list_batches", list.error());
    if (reply_text) {
      auto reply = nimbrel::JsonReply::of(nimbrel::batch_list_json(*list));
      benchmark::DoNotOptimize(reply.text.data());
    }
    return;
  }
  auto rows = nimbrel::list_files(db, c.args["filter"].get<std::string>(),
                                  c.args["search"].get<std::string>(),
                                  c.args["batch"].get<std::string>());
  if (!rows) die("list_files", rows.error());
  if (reply_text) {
    auto text = nimbrel::file_rows_json_text(*rows);
    benchmark::DoNotOptimize(text.data());
  }
}

std::shared_ptr<nimbrel::Db> open(const fs::path& dir) {
  auto connection = nimbrel::open_db(dir);
  if (!connection) die("open_db", connection.error());
  return std::make_shared<nimbrel::Db>(std::move(*connection));
}

}  // namespace

int main() {
  // Each case's line shows as it is measured, also when bench/run passes the
  // output on through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  nimbrel::log::LogOptions quiet;
  quiet.stdout_writer = [](std::string_view) {};
  nimbrel::log::set_log_facility(std::make_shared<nimbrel::log::LogFacility>(std::move(quiet)));

  TempDir temp;
  const fs::path indexed_dir = temp.path() / "indexed";
  const fs::path plain_dir = temp.path() / "plain";
  fs::create_directories(indexed_dir);
  fs::create_directories(plain_dir);

  nimbrel::NullEventSink sink;
  nimbrel::App app(nimbrel::AppPaths{temp.path() / "config", indexed_dir, temp.path() / "logs"},
                   sink, nimbrel::PlatformServices{});
  auto db = open(indexed_dir);
  fill(*db);
  db.reset();
  // The copy loses the indexes and statistics this version added and gets
  // back the created_at index it replaced, as an earlier version's file was. It is never opened with open_db, which would add
  // them back.
  fs::copy_file(indexed_dir / "nimbrel.db", plain_dir / "nimbrel.db");
  {
    SQLite::Database plain(plain_dir / "nimbrel.db", SQLite::OPEN_READWRITE);
    for (std::string_view index : nimbrel::kListIndexNames) {
      plain.exec(fmt::format("DROP INDEX IF EXISTS {}", index));
    }
    plain.exec("DROP TABLE IF EXISTS sqlite_stat1");
    plain.exec("CREATE INDEX files_created_idx ON files(created_at)");
  }
  db = open(indexed_dir);
  app.set_db(db);
  auto plain_connection = std::make_unique<SQLite::Database>(
      plain_dir / "nimbrel.db", SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
  nimbrel::Db plain(std::move(plain_connection));

  nimbrel::Dispatcher dispatcher;
  nimbrel::register_commands(dispatcher);

  auto files = [](const char* filter, const char* search, const char* batch) {
    return nlohmann::json{{"filter", filter}, {"search", search}, {"batch", batch}};
  };
  const Case cases[] = {
      {"get_files all", "get_files", files("all", "", ""), 5},
      {"get_files in_progress", "get_files", files("in_progress", "", ""), 5},
      {"get_files done", "get_files", files("done", "", ""), 5},
      {"get_files failed", "get_files", files("failed", "", ""), 5},
      {"get_files batch", "get_files", files("all", "", "Run1234.gcb"), 5},
      {"get_files batchless", "get_files", files("all", "", "none"), 5},
      {"get_files search (few)", "get_files", files("all", "Run0042", ""), 60},
      {"get_files search (many)", "get_files", files("all", "S07", ""), 60},
      {"get_files search (none)", "get_files", files("all", "no such sample", ""), 60},
      {"get_batches", "get_batches", nlohmann::json::object(), 10},
  };

  fmt::print("{} rows, median of {} calls each\n\n", kRows, kCalls);
  fmt::print("{:<24} {:>11} {:>11} {:>11} {:>9} {:>11} {:>8} {:>7} {:>7}\n", "case",
             "dispatcher", "+ JSON", "statement", "overhead", "no indexes", "speedup", "goal",
             "");
  Goals goals;
  for (const Case& c : cases) {
    const auto [through, fair] = alternating_medians_ms(
        [&] {
          std::promise<nimbrel::CommandResult> reply;
          auto answer = reply.get_future();
          dispatcher.invoke(app, c.command, c.args,
                            [&](nimbrel::CommandResult r) { reply.set_value(std::move(r)); });
          auto result = answer.get();
          if (!result) die(c.name, result.error());
        },
        [&] { bare(*db, c, /*reply_text=*/true); });
    const double statement = median_ms([&] { bare(*db, c, /*reply_text=*/false); });
    const double before = median_ms([&] { bare(plain, c, /*reply_text=*/false); });
    const double overhead = (through - fair) / fair;
    const bool in_time = goals.judge(
        through <= c.goal_ms, fmt::format("{}: {:.2f} ms through the dispatcher (goal: at most "
                                          "{:.0f} ms)",
                                          c.name, through, c.goal_ms));
    const bool lean = goals.judge(
        overhead <= kOverheadGoal,
        fmt::format("{}: the dispatcher {:.0f}% over the statement with its JSON text, {:.2f} ms "
                    "against {:.2f} ms (goal: at most {:.0f}%)",
                    c.name, 100.0 * overhead, through, fair, 100.0 * kOverheadGoal));
    fmt::print("{:<24} {:>8.2f} ms {:>8.2f} ms {:>8.2f} ms {:>8.0f}% {:>8.2f} ms {:>7.1f}x {:>4.0f} ms "
               "{:>7}\n",
               c.name, through, fair, statement, 100.0 * overhead, before, before / through,
               c.goal_ms, Goals::verdict(in_time && lean));
  }
  {
    auto rows = nimbrel::list_files(*db, "all", "", "");
    if (!rows) die("list_files", rows.error());
    std::size_t bytes = 0;
    const double json = median_ms([&] { bytes = nimbrel::file_rows_json_text(*rows).size(); });
    fmt::print("\nJSON text of {} rows alone: {:.3f} ms for {} bytes\n", rows->size(), json, bytes);
  }
  fmt::print("\n+ JSON: the bare statement and the JSON text of its reply, as the command's body "
             "writes it\n");
  fmt::print("overhead: what the dispatcher adds over that (goal: at most {:.0f}%); goal: the "
             "longest a call through the dispatcher may take\n",
             100.0 * kOverheadGoal);
  fmt::print("speedup: statement without the list indexes / through the dispatcher with them\n");
  nimbrel::log::set_log_facility(nullptr);
  return goals.finish();
}
