// Figures for the folder scanner, each a ratio against a bare reference that
// is measured in the same run, on the same files, in alternating rounds (so
// a busy machine slows both sides alike):
//  1. a pass over a folder of 100,000 entries that are all processed, against
//     a bare readdir + d_type loop over that folder (goal: at most 1.5 times);
//  2. reading and hashing 10,000 settled files of 200 KiB through the
//     scanner's read-and-hash step, against a bare open-read-digest loop with
//     OpenSSL EVP (goal: a throughput ratio of at least 0.9).
// All data lives in a temporary directory that is removed at the end. A
// missed goal makes the program end with status 1 (bench_support.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/app.h"
#include "bench_support.h"
#include "scanner/directory.h"
#include "scanner/scanner.h"
#include "store/config.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kProcessedEntries = 100'000;
constexpr int kHashedFiles = 10'000;
constexpr std::size_t kHashedSize = 200 * 1024;

using nimbrel::bench::Goals;
using nimbrel::bench::TempDir;

// Standard output goes to /dev/null while it lives: priming the scanner logs
// a line per file, which would drown the figures.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Comparison {
  double reference;  // median seconds
  double subject;    // median seconds
  double ratio;      // median of the per-round subject / reference
};

// One warm-up of each side, then `rounds` rounds of reference then subject.
Comparison compare(int rounds, const std::function<void()>& reference,
                   const std::function<void()>& subject) {
  const auto seconds = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  reference();
  subject();
  std::vector<double> ref_times, sub_times, ratios;
  for (int i = 0; i < rounds; ++i) {
    ref_times.push_back(seconds(reference));
    sub_times.push_back(seconds(subject));
    ratios.push_back(sub_times.back() / ref_times.back());
  }
  return {median(ref_times), median(sub_times), median(ratios)};
}

void write_file(const fs::path& path, const unsigned char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

std::unique_ptr<nimbrel::App> make_app(const fs::path& root, nimbrel::EventSink& sink,
                                       const fs::path& folder) {
  auto app = std::make_unique<nimbrel::App>(
      nimbrel::AppPaths{root / "config", root / "data", root / "logs"}, sink,
      nimbrel::PlatformServices{});
  nimbrel::NimbrelConfig config;
  config.folders = {folder.string()};
  if (auto saved = nimbrel::save_config(*app, config); !saved) {
    fmt::print(stderr, "save_config: {}\n", saved.error());
    std::exit(1);
  }
  auto connection = nimbrel::open_db(*app->data_dir());
  if (!connection) {
    fmt::print(stderr, "open_db: {}\n", connection.error());
    std::exit(1);
  }
  app->set_db(std::make_shared<nimbrel::Db>(std::move(*connection)));
  app->set_scan_reset(std::make_shared<nimbrel::ScanReset>());
  return app;
}

void pass_over_processed_entries(const fs::path& root, Goals& goals) {
  const fs::path folder = root / "processed";
  fs::create_directories(folder);
  for (int i = 0; i < kProcessedEntries; ++i) {
    write_file(folder / fmt::format("sample-{:06}.gcd", i), nullptr, 0);
  }
  nimbrel::NullEventSink sink;
  auto app = make_app(root / "pass-app", sink, folder);
  nimbrel::ScanSession session;
  {
    // The real way to processed: a pass that lists the sizes, one that reads
    // and hashes (the first empty file is recorded, the rest are duplicates).
    QuietStdout quiet;
    for (int i = 0; i < 2; ++i) {
      if (auto pass = nimbrel::scan_once(*app, session); !pass) {
        fmt::print(stderr, "scan_once: {}\n", pass.error());
        std::exit(1);
      }
    }
  }
  if (session.processed.size() != static_cast<std::size_t>(kProcessedEntries)) {
    fmt::print(stderr, "priming left {} processed entries\n", session.processed.size());
    std::exit(1);
  }

  const std::string folder_text = folder.string();
  const auto bare = [&] {
    std::size_t regular = 0;
    DIR* dir = ::opendir(folder_text.c_str());
    while (const dirent* entry = ::readdir(dir)) regular += entry->d_type == DT_REG ? 1 : 0;
    ::closedir(dir);
    benchmark::DoNotOptimize(regular);
  };
  const auto pass = [&] {
    auto result = nimbrel::scan_once(*app, session);
    benchmark::DoNotOptimize(result);
  };
  const Comparison c = compare(21, bare, pass);
  const bool met = goals.judge(
      c.ratio <= 1.5, fmt::format("scanner pass over {} processed entries: {:.2f} times the bare "
                                  "readdir + d_type loop (goal: at most 1.5)",
                                  kProcessedEntries, c.ratio));
  fmt::print(
      "scanner pass over {} processed entries: {:.2f} ms; bare readdir + d_type loop: {:.2f} ms\n"
      "  ratio {:.2f} (goal: at most 1.5) {}\n",
      kProcessedEntries, c.subject * 1e3, c.reference * 1e3, c.ratio, Goals::verdict(met));
}

void hash_settled_files(const fs::path& root, Goals& goals) {
  const fs::path folder = root / "settled";
  fs::create_directories(folder);
  std::vector<unsigned char> content(kHashedSize);
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (int i = 0; i < kHashedFiles; ++i) {
    names.push_back(fmt::format("run-{:05}.gcd", i));
    paths.push_back((folder / names.back()).string());
    std::memcpy(content.data(), &i, sizeof i);  // every file its own content
    write_file(paths.back(), content.data(), content.size());
  }
  auto dir = nimbrel::Directory::open(folder.string());
  if (!dir) {
    std::perror("opendir");
    std::exit(1);
  }

  const auto bare = [&] {
    std::vector<unsigned char> buffer(kHashedSize + 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    unsigned char mix = 0;
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::size_t filled = 0;
      for (ssize_t n; (n = ::read(fd, buffer.data() + filled, buffer.size() - filled)) > 0;) {
        filled += static_cast<std::size_t>(n);
      }
      ::close(fd);
      EVP_Digest(buffer.data(), filled, digest, &length, EVP_sha256(), nullptr);
      mix ^= digest[0];
    }
    benchmark::DoNotOptimize(mix);
  };
  const auto scanner = [&] {
    unsigned char mix = 0;
    for (const std::string& name : names) {
      const auto digest = nimbrel::read_and_hash_at(dir->fd(), name.c_str());
      mix ^= digest ? (*digest)[0] : 0;
    }
    benchmark::DoNotOptimize(mix);
  };
  const Comparison c = compare(5, bare, scanner);
  const double bytes = static_cast<double>(kHashedSize) * kHashedFiles;
  const double throughput_ratio = 1.0 / c.ratio;
  const bool met = goals.judge(
      throughput_ratio >= 0.9,
      fmt::format("read-and-hash of {} settled files: throughput {:.2f} times the bare EVP "
                  "open-read-digest loop's (goal: at least 0.9)",
                  kHashedFiles, throughput_ratio));
  fmt::print(
      "read-and-hash of {} settled files of {} KiB: {:.0f} MiB/s; bare EVP open-read-digest: "
      "{:.0f} MiB/s\n"
      "  throughput ratio {:.2f} (goal: at least 0.9) {}\n",
      kHashedFiles, kHashedSize / 1024, bytes / c.subject / (1 << 20),
      bytes / c.reference / (1 << 20), throughput_ratio, Goals::verdict(met));
}

}  // namespace

int main() {
  Goals goals;
  {
    TempDir root;
    pass_over_processed_entries(root.path(), goals);
    hash_settled_files(root.path(), goals);
  }
  return goals.finish();
}
