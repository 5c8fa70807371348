// fake_hub_server: the tests' fake hub on its own, so that a person can try
// Nimbrel against it. It accepts uploads with 202 and a fresh job id, answers
// GET /me for the tokens given on the command line, keeps the event stream
// open and walks every uploaded file's job through "received",
// "calculating", "calculated" and "filled", a few seconds apart, with some
// sample fields. Stops on Ctrl-C.
//
//   fake_hub_server [--port N] [--token T:ro|rw ...] [--https]

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/stop_wait.h"
#include "support/fake_hub.h"

namespace {

using nimbrel::testing::FakeHub;
using nimbrel::testing::RecordedRequest;

int usage() {
  std::fprintf(stderr,
               "usage: fake_hub_server [--port N] [--token T:ro|rw ...] [--https]\n"
               "  --port N       listen on 127.0.0.1:N (default: a free port)\n"
               "  --token T:A    accept token T with access A (ro or rw; any other word\n"
               "                 makes T a token without access, answered with 403)\n"
               "  --https        serve HTTPS with a self-signed certificate\n");
  return 2;
}

std::string utc_now(std::chrono::seconds offset = {}) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset;
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

// The job as the hub reports it in each state.
nlohmann::json job_state(std::string_view status, const std::string& sample, int row) {
  nlohmann::json job = {{"status", status}};
  if (status == "received") return job;
  job["sampleName"] = sample;
  job["type"] = row % 3 == 0 ? "control" : "sample";
  job["batchName"] = "demo-sequence.gcb";
  job["batchRow"] = row;
  job["vial"] = fmt::format("1:A,{}", row);
  job["injectionStartedAt"] = utc_now(std::chrono::seconds(-600));
  job["injectionEndedAt"] = utc_now(std::chrono::seconds(-60));
  if (status == "calculating") return job;
  nlohmann::json ethanol = {{"name", "Ethanol"}, {"kind", "acid"}, {"value", 0.42}, {"unit", "g/L"}};
  nlohmann::json acetic = {{"name", "Acetic acid"}, {"kind", "acid"}, {"value", 12}, {"unit", "mg/L"}};
  if (job["type"] == "control") {
    ethanol["qc"] = {{"low", 0.4}, {"high", 0.5}, {"passed", true}};
    acetic["qc"] = {{"low", 10}, {"high", 20}, {"passed", true}};
    job["qcPassed"] = true;
  }
  job["results"] = nlohmann::json::array(
      {{{"name", "Volatile acids"}, {"kind", "group"}, {"value", 12.42}}, ethanol, acetic});
  if (status == "filled") job["limsOrderId"] = 4711 + row;
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  FakeHub::Options options;
  std::vector<std::pair<std::string, std::string>> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--https") {
      options.https = true;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--token" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto colon = spec.rfind(':');
      if (colon == std::string::npos || colon == 0) return usage();
      tokens.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so that only the main
  // thread's sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::filesystem::path cert_dir;
  if (options.https) {
    cert_dir = std::filesystem::temp_directory_path() / "nimbrel-fake-hub";
    std::filesystem::create_directories(cert_dir);
    options.cert_dir = cert_dir;
  }
  // The walkers and their lock outlive the hub: its request threads run the
  // upload callback until the hub is gone.
  std::mutex walkers_mutex;
  std::vector<std::jthread> walkers;
  bool stopping = false;
  int next_row = 1;
  try {
    FakeHub hub(options);
    for (const auto& [token, access] : tokens) {
      bool known = access == "ro" || access == "rw";
      hub.add_token(token, known ? std::optional<std::string>(access) : std::nullopt);
    }

    hub.on_upload([&](const std::string& job_id, const RecordedRequest& request) {
      std::string file = request.parts.empty() ? "sample.gcd" : request.parts.front().filename;
      std::string sample = std::filesystem::path(file).stem().string();
      std::fprintf(stdout, "upload %s -> %s\n", file.c_str(), job_id.c_str());
      std::fflush(stdout);
      std::lock_guard lock(walkers_mutex);
      if (stopping) return;
      int row = next_row++;
      hub.set_job_state(job_id, job_state("received", sample, row).dump());
      walkers.emplace_back([&hub, job_id, sample, row](std::stop_token stop) {
        for (std::string_view status : {"received", "calculating", "calculated", "filled"}) {
          if (!nimbrel::rest_for(stop, std::chrono::seconds(3))) return;
          auto job = job_state(status, sample, row);
          hub.set_job_state(job_id, job.dump());
          nlohmann::json event = {{"jobId", job_id}, {"status", status}, {"job", job}};
          hub.push_events("data: " + event.dump() + "\n\n");
          std::fprintf(stdout, "event %s %s\n", job_id.c_str(), std::string(status).c_str());
          std::fflush(stdout);
        }
      });
    });

    std::fprintf(stdout, "fake hub listening on %s\n", hub.url().c_str());
    if (options.https) {
      std::fprintf(stdout, "certificate: %s (not trusted by the system store)\n",
                   hub.ca_file().c_str());
    }
    for (const auto& [token, access] : tokens) {
      std::fprintf(stdout, "token %s: %s\n", token.c_str(), access.c_str());
    }
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::fprintf(stdout, "stopping\n");
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(walkers_mutex);
      stopping = true;
      finished.swap(walkers);
    }
    finished.clear();  // stops and joins them while the hub still stands
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_hub_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
