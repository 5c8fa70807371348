#pragma once
// The folder scanner: polls the monitored folders, waits for each new
// ".gcd" file's size to settle, hashes it and records new content in table
// files. It runs on its own worker thread (spawn_scanner) for the life of
// the process; scan_once runs one pass on the calling thread.

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <thread>

#include "core/app.h"
#include "scanner/file_digest.h"
#include "scanner/scan_session.h"

namespace nimbrel {

struct ScannerTiming {
  // The rest after each pass; the next pass starts this long after the end
  // of the previous one, so passes never overlap.
  std::chrono::milliseconds rest{3000};
};

// One pass over every monitored folder. Returns the error text of the
// settings, the database lookup or the insert that ended the pass early.
std::expected<void, std::string> scan_once(App& app, ScanSession& session);

// Runs passes until stop is requested: a pass at once, then a rest after
// each. A failed pass is logged and the loop goes on.
void scanner_loop(std::stop_token stop, App& app, ScannerTiming timing = {});

// Starts scanner_loop on its own thread, with an empty session. Call once,
// after the Db and ScanReset slots of app have been set; app must outlive
// the thread.
std::jthread spawn_scanner(App& app, ScannerTiming timing = {});

}  // namespace nimbrel
