#pragma once
// The uploader: sends every due file to the hub's samples endpoint, one at a
// time and oldest first, and turns each answer into the row's next status.
// It lives on its own worker thread (spawn_uploader); the other functions run
// on whichever thread calls them (the worker, or a test).

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "store/file_row.h"

namespace nimbrel {

class App;

// The worker's rest between passes and the limit on one whole upload
// request (connect, send, wait, read the reply). Tests shorten them.
struct UploaderTiming {
  std::chrono::milliseconds rest{1500};
  std::chrono::milliseconds request_timeout{60000};
};

// Starts the worker thread running uploader_loop; the caller keeps the
// thread (the shell for the life of the process; tests stop it with
// request_stop()).
std::jthread spawn_uploader(App& app, UploaderTiming timing = {});

// Pass, log a failed pass as "uploader: {}", rest; until `stop` is
// requested. The first pass starts at once.
void uploader_loop(const App& app, std::stop_token stop, UploaderTiming timing = {});

// One pass over the due rows. Fails only when the due list, the settings or
// the token cannot be read; every per-file failure becomes that row's
// outcome. A requested stop ends the pass between files (and aborts the
// request in flight, which leaves its row "uploading", as if the process had
// ended there).
std::expected<void, std::string> upload_pass(const App& app, const UploaderTiming& timing = {},
                                             std::stop_token stop = {});

// Uploads one row's file to {hub_base}/samples and writes the outcome.
void upload_file(const App& app, std::string_view hub_base, std::string_view token,
                 const FileRow& row, const UploaderTiming& timing = {},
                 std::stop_token stop = {});

// set_status, then "files-changed"; failures of either are dropped.
void set_status_and_emit(const App& app, std::string_view sha256, std::string_view status);

// Logs "failed {sha256} [{code}]: {message}", marks the row failed, then
// "files-changed"; failures of the update and of the event are dropped.
void fail_file(const App& app, std::string_view sha256, std::string_view message,
               std::string_view code);

// Logs "retry {filename} [{code}]: {message}", puts the row back in the
// queue after the back-off for its attempts, then "files-changed";
// failures of the update and of the event are dropped.
void retry_file(const App& app, const FileRow& row, std::string_view message,
                std::string_view code);

}  // namespace nimbrel
