#include "uploader/uploader.h"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/stop_wait.h"
#include "hub/http.h"
#include "hub/records.h"
#include "store/config.h"
#include "store/pipeline_queries.h"
#include "store/token_store.h"
#include "uploader/backoff.h"

namespace nimbrel {
namespace {

constexpr std::string_view kTarget = log::target::kUploader;

// The body of the answer, read only for a 202 and only up to the cap on
// hub replies.
struct Reply {
  CURL* easy = nullptr;
  ReplyBody body;
};

// Any other answer is judged by its status alone, so its transfer ends at
// the first byte of its body: a 401 or 503 with a slow or endless body must
// not hold each file up to the request limit.
std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  if (response_status(reply->easy) != 202) return 0;
  return collect_reply_body(data, size, count, &reply->body);
}

// Lets a stop request cut a request short, so a test that stops the worker
// does not wait for the hub.
int abort_on_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

void set_status_and_emit(const App& app, std::string_view sha256, std::string_view status) {
  if (auto db = app.db()) (void)set_status(*db, sha256, status);
  (void)app.emit(kFilesChanged);
}

namespace {

std::expected<void, std::string> store_outcome(const App& app, const FileOutcome& outcome) {
  auto db = app.db();
  if (!db) return std::unexpected(std::string("the database is not open"));
  switch (outcome.kind) {
    case FileOutcome::Kind::Failed:
      return mark_failed(*db, outcome.sha256, outcome.message, outcome.code);
    case FileOutcome::Kind::Retry:
      return schedule_retry(*db, outcome.sha256, outcome.delay_seconds, outcome.message,
                            outcome.code);
    case FileOutcome::Kind::Uploaded:
      return mark_uploaded(*db, outcome.sha256, outcome.job_id);
  }
  return {};
}

}  // namespace

void UnwrittenOutcomes::write(const App& app, FileOutcome outcome) {
  if (!store_outcome(app, outcome)) kept_.push_back(std::move(outcome));
  (void)app.emit(kFilesChanged);
}

std::expected<void, std::string> UnwrittenOutcomes::write_again(const App& app) {
  while (!kept_.empty()) {
    if (auto stored = store_outcome(app, kept_.front()); !stored) return stored;
    kept_.pop_front();
    (void)app.emit(kFilesChanged);
  }
  return {};
}

void fail_file(const App& app, std::string_view sha256, std::string_view message,
               std::string_view code, UnwrittenOutcomes& unwritten) {
  log::error(kTarget, "failed {} [{}]: {}", sha256, code, message);
  unwritten.write(app, {.kind = FileOutcome::Kind::Failed,
                        .sha256 = std::string(sha256),
                        .message = std::string(message),
                        .code = std::string(code)});
}

void retry_file(const App& app, const FileRow& row, std::string_view message,
                std::string_view code, UnwrittenOutcomes& unwritten) {
  log::warn(kTarget, "retry {} [{}]: {}", row.filename, code, message);
  unwritten.write(app, {.kind = FileOutcome::Kind::Retry,
                        .sha256 = row.sha256,
                        .message = std::string(message),
                        .code = std::string(code),
                        .delay_seconds = retry_delay_seconds(row.attempts)});
}

void upload_file(const App& app, std::string_view hub_base, std::string_view token,
                 const FileRow& row, UnwrittenOutcomes& unwritten, const UploaderTiming& timing,
                 std::stop_token stop) {
  log::info(kTarget, "uploading {}", row.filename);
  set_status_and_emit(app, row.sha256, "uploading");

  // Whatever lies at the path now is not trusted: a pipe or a device put
  // there after the file was recorded fails the row like a missing file
  // instead of blocking the uploader or filling memory.
  auto content = read_whole_file_at(AT_FDCWD, row.path.c_str());
  if (!content) {
    fail_file(app, row.sha256, fmt::format("read failed: {}", content.error()), "FILE_GONE",
              unwritten);
    return;
  }
  // One client per file, so connections are not reused between files.
  CurlEasy client;
  if (!client) {
    retry_file(app, row, transfer_error_text(CURLE_FAILED_INIT, ""), "UPLOAD_ERROR", unwritten);
    return;
  }
  CURL* easy = client.get();

  // The form: one part "file" holding the content read above.
  CurlMime form(easy);
  curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
  if (!part) {
    fail_file(app, row.sha256, transfer_error_text(CURLE_OUT_OF_MEMORY, ""), "UPLOAD_ERROR",
              unwritten);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(content->data());
  for (CURLcode code :
       {curl_mime_name(part, "file"), curl_mime_data(part, bytes, content->size()),
        curl_mime_filename(part, row.filename.c_str()),
        curl_mime_type(part, "application/octet-stream")}) {
    if (code != CURLE_OK) {
      fail_file(app, row.sha256, transfer_error_text(code, ""), "UPLOAD_ERROR", unwritten);
      return;
    }
  }

  CurlSlist headers;
  Reply reply;
  const auto client_ready = [&]() -> std::expected<void, std::string> {
    if (auto tls = apply_tls(easy, app); !tls) return tls;
    CURLcode code = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                                     static_cast<long>(timing.request_timeout.count()));
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_reply);
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abort_on_stop);
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stop);
    if (code != CURLE_OK) return std::unexpected(transfer_error_text(code, ""));
    return {};
  }();
  if (!client_ready) {
    retry_file(app, row, client_ready.error(), "UPLOAD_ERROR", unwritten);
    return;
  }

  // Forming the request: a URL that is not absolute http(s), or a token
  // that cannot go into a header, never reaches the network and counts as
  // a failed send.
  const auto request_ready = [&]() -> std::expected<void, std::string> {
    if (auto url = set_request_url(easy, fmt::format("{}/samples", hub_base)); !url) return url;
    auto authorization = authorization_header(token);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    // No "Expect: 100-continue" round trip before a large body.
    if (!headers.append(*authorization) || !headers.append("Expect:")) {
      return std::unexpected(transfer_error_text(CURLE_OUT_OF_MEMORY, ""));
    }
    if (CURLcode code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        code != CURLE_OK) {
      return std::unexpected(transfer_error_text(code, ""));
    }
    return {};
  }();
  if (!request_ready) {
    retry_file(app, row, fmt::format("upload failed: {}", request_ready.error()), "OFFLINE",
               unwritten);
    return;
  }

  reply.easy = easy;
  const CURLcode sent = curl_easy_perform(easy);
  if (sent == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    // Stopped mid-request: the row stays "uploading", exactly as when the
    // process ends during an upload; the next start puts it back.
    return;
  }
  const long status = response_status(easy);
  if (status == 0) {
    retry_file(app, row, fmt::format("upload failed: {}", client.error_text(sent)), "OFFLINE",
               unwritten);
    return;
  }
  if (status == 202) {
    if (sent != CURLE_OK) {
      const std::string why =
          reply.body.too_large ? reply_too_large_text() : client.error_text(sent);
      retry_file(app, row, fmt::format("bad hub response: {}", why), "UPLOAD_ERROR", unwritten);
      return;
    }
    auto response = read_upload_response(reply.body.text);
    if (!response) {
      retry_file(app, row, fmt::format("bad hub response: {}", kUndecodableBody), "UPLOAD_ERROR",
                 unwritten);
      return;
    }
    log::info(kTarget, "uploaded {} (job {})", row.filename, response->job_id);
    unwritten.write(app, {.kind = FileOutcome::Kind::Uploaded,
                          .sha256 = row.sha256,
                          .job_id = std::move(response->job_id)});
    return;
  }
  // Every other answer is judged by its status alone; its body is never
  // read (the transfer ended at its first byte).
  const std::string message = fmt::format("hub returned HTTP {}", status);
  if (status == 401) {
    fail_file(app, row.sha256, message, "AUTH_FAILED", unwritten);
  } else if (status == 403) {
    fail_file(app, row.sha256, message, "ACCESS_DENIED", unwritten);
  } else if (status == 408 || status == 429 || status >= 500) {
    retry_file(app, row, message, "SERVER_BUSY", unwritten);
  } else {
    fail_file(app, row.sha256, message, "UPLOAD_REJECTED", unwritten);
  }
}

std::expected<void, std::string> upload_pass(const App& app, UnwrittenOutcomes& unwritten,
                                             const UploaderTiming& timing, std::stop_token stop) {
  // Outcomes come before anything new: while the database refuses them,
  // uploading more would only pile up answers it cannot store either.
  if (auto again = unwritten.write_again(app); !again) return again;
  auto db = app.db();
  if (!db) return std::unexpected(std::string("the database is not open"));
  auto due = due_files(*db);
  if (!due) return std::unexpected(std::move(due.error()));
  if (due->empty()) return {};

  auto config = load_config(app);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string base = hub_base(config->hub_url);
  // Read even when the base is empty, so a broken credential store shows
  // as a pass error rather than hiding behind the missing URL.
  auto token = get_token(app);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token || base.empty()) {
    log::debug(kTarget, "uploader: {} file(s) queued but setup incomplete", due->size());
    return {};
  }

  log::debug(kTarget, "uploader: {} file(s) due", due->size());
  for (const FileRow& row : *due) {
    if (stop.stop_requested()) break;
    upload_file(app, base, **token, row, unwritten, timing, stop);
  }
  return {};
}

void uploader_loop(const App& app, std::stop_token stop, UploaderTiming timing) {
  UnwrittenOutcomes unwritten;
  while (!stop.stop_requested()) {
    if (auto pass = upload_pass(app, unwritten, timing, stop); !pass) {
      log::error(kTarget, "uploader: {}", pass.error());
    }
    if (!rest_for(stop, timing.rest)) break;
  }
}

std::jthread spawn_uploader(App& app, UploaderTiming timing) {
  return std::jthread([&app, timing](std::stop_token stop) { uploader_loop(app, stop, timing); });
}

}  // namespace nimbrel
