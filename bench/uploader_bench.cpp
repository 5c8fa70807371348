// Figure for the uploader: one pass that uploads 1,000 queued files of
// 500 KiB to the fake hub (which answers 202 with a job id), against a bare
// libcurl loop that posts the same files to the same hub, each with a new
// easy handle and the same multipart form. Both read each file whole into
// memory first. Rounds alternate between the two sides so a busy machine
// slows both alike; the figures are medians.
//
// The uploader also writes two database statements per file ("uploading",
// then "uploaded" with the job id), each a commit that SQLite flushes to
// disk, and emits two events. To show how much of the gap those writes are,
// the pass is also run against a database in /dev/shm (same statements, no
// disk flush), and the writes are timed alone. All data lives in temporary
// directories that are removed at the end.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/app.h"
#include "core/log_facility.h"
#include "platform/credential_store.h"
#include "store/config.h"
#include "store/db.h"
#include "store/pipeline_queries.h"
#include "store/token_store.h"
#include "bench_support.h"
#include "support/fake_hub.h"
#include "support/memory_credential_store.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1'000;
constexpr std::size_t kFileSize = 500 * 1024;
constexpr int kRounds = 3;
constexpr const char* kToken = "bench-token";

using nimbrel::bench::die;
using nimbrel::bench::TempDir;


// Counts the events instead of sending them anywhere.
class CountingSink final : public nimbrel::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override {
    ++count;
    return {};
  }
  std::size_t count = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string read_whole(const fs::path& path) {
  std::string content;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) die(path.string(), std::strerror(errno));
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, n);
  return content;
}

std::size_t discard_or_keep(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The reference: what any client must do for these uploads, and nothing
// else: read the file, a new handle, the one-part form, the header, POST,
// read the reply.
void bare_libcurl_loop(const std::string& url, const std::vector<fs::path>& files) {
  const std::string authorization = fmt::format("Authorization: Bearer {}", kToken);
  for (const auto& path : files) {
    const std::string content = read_whole(path);
    const std::string name = path.filename().string();
    CURL* easy = curl_easy_init();
    curl_mime* form = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_data(part, content.data(), content.size());
    curl_mime_filename(part, name.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::string body;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_or_keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 202) die("bare upload", curl_easy_strerror(code));
    curl_slist_free_all(headers);
    curl_mime_free(form);
    curl_easy_cleanup(easy);
  }
}

// The files and the hub, shared by every side of the comparison.
struct Rig {
  TempDir dir;
  std::vector<fs::path> files;
  nimbrel::testing::FakeHub hub;
};

// One uploader set-up: its settings, token and database. The database
// lives either beside the data (on disk) or in /dev/shm, where a commit
// costs no disk flush.
struct Side {
  CountingSink sink;
  // The token lives in memory: the keyring is not what is measured.
  nimbrel::testing::MemoryCredentialStore credentials;
  std::unique_ptr<nimbrel::App> app;
  std::shared_ptr<nimbrel::Db> db;
};

void make_files(Rig& rig) {
  const fs::path folder = rig.dir.path() / "watched";
  fs::create_directories(folder);
  std::mt19937_64 random(42);
  std::string content(kFileSize, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (auto& c : content) c = static_cast<char>(random());
    const fs::path path = folder / fmt::format("sample-{:04}.gcd", i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      die(path.string(), std::strerror(errno));
    }
    ::close(fd);
    rig.files.push_back(path);
  }
}

void make_side(Side& side, const Rig& rig, const fs::path& root) {
  side.app = std::make_unique<nimbrel::App>(
      nimbrel::AppPaths{root / "config", root / "data", root / "logs"}, side.sink,
      nimbrel::PlatformServices{.credentials = &side.credentials});
  nimbrel::NimbrelConfig config;
  config.hub_url = rig.hub.url();
  if (auto saved = nimbrel::save_config(*side.app, config); !saved) die("save_config", saved.error());
  if (auto stored = nimbrel::store_token(*side.app, kToken); !stored) {
    die("store_token", stored.error());
  }
  auto connection = nimbrel::open_db(*side.app->data_dir());
  if (!connection) die("open_db", connection.error());
  side.db = std::make_shared<nimbrel::Db>(std::move(*connection));
  side.app->set_db(side.db);
  for (std::size_t i = 0; i < rig.files.size(); ++i) {
    const auto& path = rig.files[i];
    auto inserted = nimbrel::insert_file(*side.db, fmt::format("{:064x}", i), path.string(),
                                         path.filename().string(), "queued");
    if (!inserted) die("insert_file", inserted.error());
  }
}

// Puts every row back in the queue, untimed, before the next round.
void requeue(Side& side) {
  auto guard = nimbrel::lock_db(*side.db);
  if (!guard) die("lock_db", guard.error());
  (*guard)->exec(
      "UPDATE files SET status = 'queued', job_id = NULL, attempts = 0, next_retry_at = NULL");
}

void check_all_uploaded(Side& side) {
  auto guard = nimbrel::lock_db(*side.db);
  if (!guard) die("lock_db", guard.error());
  SQLite::Statement uploaded((*guard).connection(),
                             "SELECT COUNT(*) FROM files WHERE status = 'uploaded'");
  uploaded.executeStep();
  if (uploaded.getColumn(0).getInt() != kFiles) die("check", "not every row was uploaded");
}

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Records are formatted as always but go nowhere: two lines per file
  // would drown the figures.
  nimbrel::log::LogOptions quiet;
  quiet.stdout_writer = [](std::string_view) {};
  nimbrel::log::set_log_facility(std::make_shared<nimbrel::log::LogFacility>(std::move(quiet)));

  Rig rig;
  // The hub keeps no recording of the bodies it has answered, else the
  // rounds would hold gigabytes.
  rig.hub.on_upload([&rig](const std::string&, const nimbrel::testing::RecordedRequest&) {
    rig.hub.clear_requests();
  });
  make_files(rig);
  const std::string samples_url = rig.hub.url() + "/samples";

  Side disk;
  make_side(disk, rig, rig.dir.path() / "disk");
  std::optional<TempDir> shm_dir;
  Side memory;
  if (fs::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    shm_dir.emplace();
    ::unsetenv("TMPDIR");
    make_side(memory, rig, shm_dir->path());
  }

  const auto bare = [&] { bare_libcurl_loop(samples_url, rig.files); };
  const auto pass = [](Side& side) {
    return [&side] {
      nimbrel::UnwrittenOutcomes unwritten;
      if (auto result = nimbrel::upload_pass(*side.app, unwritten); !result) {
        die("upload_pass", result.error());
      }
    };
  };
  // The statements and events of 1,000 uploads, without the uploads.
  const auto writes_only = [&] {
    for (std::size_t i = 0; i < rig.files.size(); ++i) {
      const std::string sha = fmt::format("{:064x}", i);
      nimbrel::set_status_and_emit(*disk.app, sha, "uploading");
      (void)nimbrel::mark_uploaded(*disk.db, sha, "job");
      (void)disk.app->emit(nimbrel::kFilesChanged);
    }
  };

  // Warm-up (page cache, the hub's threads).
  bare();
  pass(disk)();
  std::vector<double> bare_times, disk_times, memory_times, write_times, disk_ratios, memory_ratios;
  for (int round = 0; round < kRounds; ++round) {
    requeue(disk);
    bare_times.push_back(seconds(bare));
    disk_times.push_back(seconds(pass(disk)));
    disk_ratios.push_back(disk_times.back() / bare_times.back());
    if (memory.app) {
      requeue(memory);
      memory_times.push_back(seconds(pass(memory)));
      memory_ratios.push_back(memory_times.back() / bare_times.back());
      check_all_uploaded(memory);
    }
    check_all_uploaded(disk);
    requeue(disk);
    write_times.push_back(seconds(writes_only));
  }

  const double bare_s = median(bare_times);
  const double disk_s = median(disk_times);
  const double writes_s = median(write_times);
  const double mib = static_cast<double>(kFiles) * kFileSize / (1024.0 * 1024.0);
  const auto line = [&](std::string_view what, double s) {
    fmt::print("{:<58} {:>6.0f} ms  {:>6.2f} ms/file  {:>4.0f} MiB/s\n", what, s * 1e3,
               s * 1e3 / kFiles, mib / s);
  };
  fmt::print("{} files of {} KiB posted to the fake hub answering 202; medians of {} rounds\n",
             kFiles, kFileSize / 1024, kRounds);
  line("bare libcurl loop (new handle per file)", bare_s);
  line("uploader pass, database on disk", disk_s);
  if (memory.app) line("uploader pass, database in /dev/shm (no disk flush)", median(memory_times));
  fmt::print("{:<58} {:>6.0f} ms  {:>6.2f} ms/file\n",
             "its status writes + events alone, database on disk", writes_s * 1e3,
             writes_s * 1e3 / kFiles);
  fmt::print("ratio uploader / bare: {:.2f}", median(disk_ratios));
  if (memory.app) fmt::print("; with the database in memory: {:.2f}", median(memory_ratios));
  fmt::print("\n");
  nimbrel::log::set_log_facility(nullptr);
  return 0;
}
