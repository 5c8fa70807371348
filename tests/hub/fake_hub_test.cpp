// The fake hub is what every hub-facing test stands on: these tests drive it
// with real libcurl requests.

#include "support/fake_hub.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hub/http.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHub;
using testing::HubReply;
using testing::kEventsRoute;
using testing::kJobsRoute;
using testing::kMeRoute;
using testing::kSamplesRoute;

// What one libcurl transfer produced: its result code, the HTTP status, and the body gathered by
// collect_body.
struct Fetched {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

// A GET sending one bearer header; the token defaults to "tok".
Fetched fetch(const std::string& url, const std::string& token = "tok") {
  CurlEasy easy;
  CurlSlist headers;
  headers.append("Authorization: Bearer " + token);
  Fetched out;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);  // a hung hub fails the test, not the run
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out.body);
  out.result = curl_easy_perform(easy.get());
  // The status is read whatever the transfer result was.
  out.status = response_status(easy.get());
  return out;
}

// A multipart POST to url + "/samples" with one part named "file". curl_mime_data is given an
// explicit size, so content may hold NUL and other binary bytes.
Fetched upload(const std::string& url, const std::string& filename, const std::string& content) {
  CurlEasy easy;
  CurlSlist headers;
  headers.append("Authorization: Bearer tok");
  CurlMime form(easy.get());
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "file");
  curl_mime_data(part, content.data(), content.size());
  curl_mime_filename(part, filename.c_str());
  curl_mime_type(part, "application/octet-stream");
  Fetched out;
  curl_easy_setopt(easy.get(), CURLOPT_URL, (url + "/samples").c_str());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out.body);
  out.result = curl_easy_perform(easy.get());
  out.status = response_status(easy.get());
  return out;
}

TEST(FakeHub, RecordsAMultipartUploadAndGivesFreshJobIds) {
  FakeHub hub;
  std::vector<std::string> called;
  std::mutex called_mutex;
  // The callback writes to called under called_mutex, and the test takes the same lock before
  // reading it.
  hub.on_upload([&](const std::string& job_id, const testing::RecordedRequest& request) {
    std::lock_guard lock(called_mutex);
    called.push_back(job_id + " " + request.parts.at(0).filename);
  });
  // Built with an explicit length of 20 so that the embedded NUL, the CRLF, the boundary-like line
  // and the final byte all survive. The hub must store these bytes exactly.
  const std::string content("GCD\0\r\n--boundary\r\n\xff", 20);

  auto first = upload(hub.url(), "S-12 \xC3\xA4.gcd", content);
  auto second = upload(hub.url(), "empty.gcd", "");
  EXPECT_EQ(first.status, 202);
  // Upload job ids count up per hub, from job-1.
  EXPECT_EQ(first.body, R"({"jobId":"job-1"})");
  EXPECT_EQ(second.body, R"({"jobId":"job-2"})");

  auto requests = hub.requests(kSamplesRoute);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/samples");
  // The lookup uses a lowercase name yet finds the "Authorization" header that was sent.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].name, "file");
  EXPECT_EQ(requests[0].parts[0].filename, "S-12 \xC3\xA4.gcd");
  EXPECT_EQ(requests[0].parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(requests[0].parts[0].content, content);
  ASSERT_EQ(requests[1].parts.size(), 1u);
  EXPECT_EQ(requests[1].parts[0].content, "");
  // Taken before reading called, matching the lock used in the callback.
  std::lock_guard lock(called_mutex);
  EXPECT_EQ(called, (std::vector<std::string>{"job-1 S-12 \xC3\xA4.gcd", "job-2 empty.gcd"}));
}

TEST(FakeHub, ScriptsAnswerInOrderAndTheLastRepeats) {
  FakeHub hub;
  // Scripted replies are used in order, and once the script runs out the last one repeats.
  hub.script(kSamplesRoute, {HubReply::status_only(500), HubReply::json(202, R"({"jobId":"x"})")});
  EXPECT_EQ(upload(hub.url(), "a.gcd", "a").status, 500);
  EXPECT_EQ(upload(hub.url(), "a.gcd", "a").body, R"({"jobId":"x"})");
  EXPECT_EQ(upload(hub.url(), "a.gcd", "a").body, R"({"jobId":"x"})");
  hub.script(kSamplesRoute, {});  // back to the default
  // The default numbering still starts at job-1: the three scripted answers used up no ids.
  EXPECT_EQ(upload(hub.url(), "a.gcd", "a").body, R"({"jobId":"job-1"})");

  // An unknown path gets a 404 and is counted under its method and path.
  EXPECT_EQ(fetch(hub.url() + "/nowhere").status, 404);
  EXPECT_EQ(hub.count("GET /nowhere"), 1u);
}

TEST(FakeHub, TokensDecideTheDefaultAnswers) {
  FakeHub hub;
  EXPECT_EQ(fetch(hub.url() + "/me").status, 401);  // no token known at all
  hub.add_token("ro-token", "ro");
  // A token added with no access is known but answers 403 on /me.
  hub.add_token("locked", std::nullopt);
  auto me = fetch(hub.url() + "/me", "ro-token");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"access":"ro"})");
  EXPECT_EQ(fetch(hub.url() + "/me", "locked").status, 403);
  // An unknown token gets 401 on a job. A known token gets through to the per-job default, a 404.
  EXPECT_EQ(fetch(hub.url() + "/jobs/j", "other").status, 401);
  EXPECT_EQ(fetch(hub.url() + "/jobs/j", "ro-token").status, 404);
}

TEST(FakeHub, JobsAnswerPerIdElse404) {
  FakeHub hub;
  hub.set_job_state("j-1", R"({"status":"calculated"})");
  hub.set_job("j-2", HubReply::status_only(500));
  auto known = fetch(hub.url() + "/jobs/j-1");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, R"({"status":"calculated"})");
  EXPECT_EQ(fetch(hub.url() + "/jobs/j-2").status, 500);
  EXPECT_EQ(fetch(hub.url() + "/jobs/j-3").status, 404);
  // The hub records the decoded path /jobs/a/b and answers 404 for it.
  EXPECT_EQ(fetch(hub.url() + "/jobs/a%2Fb").status, 404);
  auto asked = hub.requests(kJobsRoute);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].path, "/jobs/a/b");
}

TEST(FakeHub, StalledRequestWaitsForRelease) {
  FakeHub hub;
  // Only the first, stalled reply is used here; the second is never reached.
  hub.script(kMeRoute, {HubReply::stalled(), HubReply::json(200, R"({"access":"rw"})")});
  std::atomic<bool> done{false};
  Fetched stalled;
  // The fetch runs on its own thread because it blocks until the release.
  std::thread client([&] {
    stalled = fetch(hub.url() + "/me");
    done = true;
  });
  // Waits until the hub has recorded the request, so that done still being false shows the reply
  // is being held.
  ASSERT_TRUE(hub.wait_for_requests(kMeRoute, 1));
  EXPECT_FALSE(done.load());  // held: nothing is sent before the release
  hub.release_stalls();
  client.join();
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body, "");  // a stalled reply keeps its own (empty) body
}

// An event-stream client on its own thread.
class StreamClient {
 public:
  // Starts the transfer at once on its own thread. Every result is stored under mutex_ and
  // signalled on changed_, so the waits wake on new data and on finish.
  explicit StreamClient(const std::string& url) {
    thread_ = std::thread([this, url] {
      CurlEasy easy;
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &StreamClient::on_data);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);
      // Turning progress reporting on makes curl call on_progress, which is the only way abort_
      // can end the transfer.
      curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &StreamClient::on_progress);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, this);
      CURLcode result = curl_easy_perform(easy.get());
      char* type = nullptr;
      // The content type is copied into a std::string before the easy handle is destroyed.
      curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &type);
      std::lock_guard lock(mutex_);
      result_ = result;
      status_ = response_status(easy.get());
      content_type_ = type ? type : "";
      finished_ = true;
      changed_.notify_all();
    });
  }
  // Sets abort_ so that a still-open stream ends at its next progress callback and the join
  // returns.
  ~StreamClient() {
    abort_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // True once the received text equals text exactly within 10 s; any extra or missing byte leaves
  // it false.
  bool wait_for_text(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return received_ == text; });
  }
  // Waits up to 10 s for the transfer to finish. If it does not finish in time, the initial
  // CURLE_OK is returned.
  CURLcode wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return finished_; });
    return result_;
  }
  // Only raises the flag; the transfer stops at curl's next progress callback.
  void abort() { abort_ = true; }
  long status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string content_type() {
    std::lock_guard lock(mutex_);
    return content_type_;
  }

 private:
  // Returning the full byte count keeps curl reading, and the notify wakes wait_for_text.
  static size_t on_data(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<StreamClient*>(self_ptr);
    std::lock_guard lock(self->mutex_);
    self->received_.append(data, size * count);
    self->changed_.notify_all();
    return size * count;
  }
  // A non-zero return makes libcurl abort the transfer.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<StreamClient*>(self_ptr)->abort_ ? 1 : 0;
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  // Atomic because the curl thread reads it while the test thread sets it without holding mutex_.
  std::atomic<bool> abort_{false};
  // This field and the three after it are written once by the transfer thread under mutex_.
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::string content_type_;
};

TEST(FakeHub, StreamsPushedTextExactlyAndEndsCleanly) {
  FakeHub hub;
  StreamClient client(hub.url() + "/events");
  ASSERT_TRUE(hub.wait_for_streams(1));
  // Each push returns 1, matching the one open stream. The JSON is cut mid-key and must arrive
  // joined, with no bytes added.
  EXPECT_EQ(hub.push_events("data: {\"jobId\":\"j\",\"st"), 1u);
  EXPECT_EQ(hub.push_events("atus\":\"x\"}\n\n"), 1u);
  EXPECT_TRUE(client.wait_for_text("data: {\"jobId\":\"j\",\"status\":\"x\"}\n\n"));
  // Closing ends the transfer cleanly: CURLE_OK, status 200, the event-stream content type, and no
  // open streams left.
  hub.close_streams();
  EXPECT_EQ(client.wait_finished(), CURLE_OK);
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(client.content_type(), "text/event-stream");
  EXPECT_TRUE(hub.wait_for_streams(0));
}

TEST(FakeHub, DroppedStreamIsATransferError) {
  FakeHub hub;
  StreamClient client(hub.url() + "/events");
  ASSERT_TRUE(hub.wait_for_streams(1));
  // Dropping the streams makes curl report a failed transfer instead of CURLE_OK.
  hub.drop_streams();
  EXPECT_NE(client.wait_finished(), CURLE_OK);
  EXPECT_TRUE(hub.wait_for_streams(0));
}

TEST(FakeHub, NoticesAClientThatLeavesAnIdleStream) {
  FakeHub hub;
  StreamClient first(hub.url() + "/events");
  StreamClient second(hub.url() + "/events");
  ASSERT_TRUE(hub.wait_for_streams(2));
  // After the first client leaves, the hub counts one open stream, while streams_opened still
  // counts both that were ever opened.
  first.abort();
  first.wait_finished();
  EXPECT_TRUE(hub.wait_for_streams(1));
  EXPECT_EQ(hub.streams_opened(), 2u);
}

TEST(FakeHub, EventsCanBeScriptedBeforeTheStreamOpens) {
  FakeHub hub;
  // The first request to /events gets 401; the second opens a stream.
  hub.script(kEventsRoute, {HubReply::status_only(401), HubReply::stream()});
  EXPECT_EQ(fetch(hub.url() + "/events").status, 401);
  StreamClient client(hub.url() + "/events");
  EXPECT_TRUE(hub.wait_for_streams(1));
  EXPECT_TRUE(hub.wait_for_streams_opened(1));
}

}  // namespace
}  // namespace nimbrel
