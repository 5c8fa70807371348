// update_restart_probe: a small program that plays both sides of a restart
// for the updater's tests.
//
// With arguments it is the running program: it writes its log to a file
// and opens a database in STATE_DIR as Nimbrel does, holds a descriptor
// opened without close-on-exec as a careless library might, and runs the
// install_update command against the release server at ENDPOINT (trusting
// CA_FILE, checking with PUBKEY). That replaces its own executable and
// starts the new one in its place; it returns (exit status 3, the command's
// error on standard error) only when that failed.
//
//   update_restart_probe ENDPOINT CA_FILE PUBKEY STATE_DIR
//
// Started without arguments, as a restart starts it, it is the new version:
// it writes what it sees of itself (process id, arguments, executable path,
// open descriptors and what they are, the environment variable
// NIMBREL_PROBE_MARK) as JSON to the file named by NIMBREL_PROBE_RECORD, and
// ends.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "commands/update_commands.h"
#include "core/app.h"
#include "core/event_sink.h"
#include "core/log_setup.h"
#include "store/db.h"

namespace {

int record_new_version(int argc, char** argv) {
  const char* record = std::getenv("NIMBREL_PROBE_RECORD");
  if (record == nullptr) return 2;
  nlohmann::json seen;
  seen["pid"] = ::getpid();
  seen["argc"] = argc;
  seen["argv0"] = argv[0];
  seen["exe"] = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* mark = std::getenv("NIMBREL_PROBE_MARK");
  seen["mark"] = mark != nullptr ? nlohmann::json(mark) : nlohmann::json(nullptr);
  nlohmann::json descriptors = nlohmann::json::array();
  nlohmann::json targets = nlohmann::json::object();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd == ::dirfd(dir)) continue;
      descriptors.push_back(fd);
      // What each one is, for the message of a test that finds too many.
      std::error_code ec;
      targets[entry->d_name] =
          std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / entry->d_name, ec).string();
    }
    ::closedir(dir);
  }
  seen["descriptors"] = descriptors;
  seen["targets"] = targets;
  std::ofstream(record) << seen.dump();
  return 0;
}

int install_over_myself(char** argv) {
  const std::filesystem::path state = argv[4];
  if (auto logging = nimbrel::init_logging(state / "logs"); !logging) {
    std::fprintf(stderr, "logging: %s\n", logging.error().c_str());
    return 4;
  }
  nimbrel::set_debug_logging(true);
  auto db = nimbrel::open_db(state);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().c_str());
    return 4;
  }
  [[maybe_unused]] const int careless = ::open("/dev/null", O_RDONLY);

  nimbrel::NullEventSink sink;
  nimbrel::App app(nimbrel::AppPaths{state, state, state / "logs"}, sink, {});
  app.set_test_ca_file(argv[2]);
  nimbrel::UpdaterConfig config;
  config.endpoint = argv[1];
  config.pubkey = argv[3];
  config.current_version = nimbrel::SemanticVersion{1, 5, 0, "", ""};
  nimbrel::Dispatcher dispatcher;
  nimbrel::register_update_commands(dispatcher, config);

  std::promise<nimbrel::CommandResult> reply;
  auto replied = reply.get_future();
  dispatcher.invoke(app, "install_update", nlohmann::json::object(),
                    [&reply](nimbrel::CommandResult result) { reply.set_value(std::move(result)); });
  auto result = replied.get();
  std::fprintf(stderr, "install_update replied: %s\n",
               result ? result->text.c_str() : result.error().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return record_new_version(argc, argv);
  if (argc == 5) return install_over_myself(argv);
  std::fprintf(stderr, "usage: update_restart_probe [ENDPOINT CA_FILE PUBKEY STATE_DIR]\n");
  return 2;
}
