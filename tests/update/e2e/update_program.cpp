// nimbrel-update-e2e: the test-only automation program (WebKitWebDriver can
// drive its window) with its updater pointed at the end-to-end test's own
// release server. That server's address, certificate and signing key are
// made afresh by each test run, so this program reads them at start from
// the file the build named (NIMBREL_UPDATE_E2E_SETTINGS):
//
//   {"endpoint": "https://127.0.0.1:PORT/latest.json", "pubkey": "...",
//    "ca_file": "/path/to/cert.pem"}
//
// Everything else is the real program: the same start-up, the same commands
// and the same update facility, restart included.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/update_commands.h"
#include "core/app.h"
#include "shell/run.h"

namespace {

std::string read_settings() {
  // Closed before the program runs: run() never returns.
  std::ifstream file(NIMBREL_UPDATE_E2E_SETTINGS);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  const std::string text = read_settings();
  nimbrel::UpdaterConfig config;
  std::string ca_file;
  try {
    auto settings = nlohmann::json::parse(text);
    config.endpoint = settings.at("endpoint").get<std::string>();
    config.pubkey = settings.at("pubkey").get<std::string>();
    ca_file = settings.at("ca_file").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "%s: %s\n", NIMBREL_UPDATE_E2E_SETTINGS, e.what());
    return 101;
  }
  auto built = nimbrel::updater_config_from_build();
  if (!built) return 101;
  config.current_version = built->current_version;

  nimbrel::run(nimbrel::RunOptions{
      .automation = true,
      .prepare = [config, ca_file](nimbrel::App& app, nimbrel::Dispatcher& dispatcher) {
        app.set_test_ca_file(ca_file);
        nimbrel::register_update_commands(dispatcher, config);
      }});
}
