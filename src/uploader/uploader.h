#pragma once
// The uploader: sends every due file to the hub's samples endpoint, one at a
// time and oldest first, and turns each answer into the row's next status.
// It lives on its own worker thread (spawn_uploader); the other functions run
// on whichever thread calls them (the worker, or a test).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// What one file's upload came to, as it is written into the file's row.
struct FileOutcome {
  enum class Kind { Failed, Retry, Uploaded };
  Kind kind = Kind::Failed;
  std::string sha256{};
  std::string message{};            // Failed, Retry: the error text
  std::string code{};               // Failed, Retry: the error code
  std::uint64_t delay_seconds = 0;  // Retry: the back-off
  std::string job_id{};             // Uploaded
};

// Outcomes the database would not store (a full disk, say). The hub's
// answer is known and the file must not be sent again, so they are kept
// and written before anything new is uploaded; otherwise the row would stay
// "uploading" until the next start. Owned by the worker, one thread.
class UnwrittenOutcomes {
 public:
  // Writes the outcome into its row, keeping it when the database refuses
  // it; then "files-changed" in either case (its failure is ignored).
  void write(const App& app, FileOutcome outcome);
  // Writes the kept outcomes again, oldest first, each followed by
  // "files-changed". Stops at the first one the database still refuses and
  // returns the database's text; it and those after it stay kept.
  std::expected<void, std::string> write_again(const App& app);
  std::size_t size() const { return kept_.size(); }

 private:
  std::deque<FileOutcome> kept_;
};

// Starts the worker thread running uploader_loop; the caller keeps the
// thread (the shell for the life of the process; tests stop it with
// request_stop()).
std::jthread spawn_uploader(App& app, UploaderTiming timing = {});

// Pass, log a failed pass as "uploader: {}", rest; until `stop` is
// requested. The first pass starts at once.
void uploader_loop(const App& app, std::stop_token stop, UploaderTiming timing = {});

// One pass: first the outcomes earlier passes could not write, then the due
// rows. Fails when a kept outcome is still refused (nothing is uploaded
// then), or when the due list, the settings or the token cannot be read;
// every per-file failure becomes that row's outcome. A requested stop ends
// the pass between files (and aborts the request in flight, which leaves
// its row "uploading", as if the process had ended there).
std::expected<void, std::string> upload_pass(const App& app, UnwrittenOutcomes& unwritten,
                                             const UploaderTiming& timing = {},
                                             std::stop_token stop = {});

// Uploads one row's file to {hub_base}/samples and writes the outcome.
void upload_file(const App& app, std::string_view hub_base, std::string_view token,
                 const FileRow& row, UnwrittenOutcomes& unwritten,
                 const UploaderTiming& timing = {}, std::stop_token stop = {});

// set_status, then "files-changed"; failures of either are dropped.
void set_status_and_emit(const App& app, std::string_view sha256, std::string_view status);

// Logs "failed {sha256} [{code}]: {message}", marks the row failed, then
// "files-changed"; an update the database refuses is kept in `unwritten`.
void fail_file(const App& app, std::string_view sha256, std::string_view message,
               std::string_view code, UnwrittenOutcomes& unwritten);

// Logs "retry {filename} [{code}]: {message}", puts the row back in the
// queue after the back-off for its attempts, then "files-changed"; an
// update the database refuses is kept in `unwritten`.
void retry_file(const App& app, const FileRow& row, std::string_view message,
                std::string_view code, UnwrittenOutcomes& unwritten);

}  // namespace nimbrel
