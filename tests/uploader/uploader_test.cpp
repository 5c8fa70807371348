/*
 * Tests for the uploader, which sends queued files to the hub. They cover the retry delay formula,
 * how each hub answer or local failure is written to the file's row, the multipart request, the
 * order and preconditions of a pass, and outcomes that the database refused. UploaderTest gives
 * each test a sandboxed App with an in-memory credential store, an event sink that records events,
 * and a test database. configure writes the hub URL and token, queue_file and queue_row insert
 * queued rows, pass runs upload_pass once, and row reads back what the pass wrote. unwritten_
 * carries refused outcomes from one pass to the next, as the worker does. FakeHub answers uploads
 * with scripted replies and records each request.
 */
#include "uploader/uploader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/log.h"
#include "hub/http.h"
#include "platform/credential_store.h"
#include "store/config.h"
#include "store/db.h"
#include "store/pipeline_queries.h"
#include "store/token_store.h"
#include "support/fake_hub.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"
#include "support/test_db.h"
#include "uploader/backoff.h"

namespace nimbrel {
namespace {

using testing::FakeHub;
using testing::HubReply;
using testing::kSamplesRoute;

// ------------------------------------------------------------------ back-off

TEST(RetryDelay, DoublesFromFiveAndStopsAtThreeHundred) {
  // The delay is 5 seconds doubled once per attempt, capped at 300; any count at or below zero
  // gives 5. For example, 5 attempts give 5·2⁵ = 160, and 6 give 320, which is cut to 300. Even
  // the largest counts must still give 300 rather than a wrapped-around value.
  const struct {
    std::int64_t attempts;
    std::uint64_t seconds;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 5},
      {-7, 5},
      {-1, 5},
      {0, 5},
      {1, 10},
      {2, 20},
      {3, 40},
      {4, 80},
      {5, 160},
      {6, 300},  // 320 cut down by the cap
      {7, 300},
      {63, 300},
      {64, 300},
      {std::numeric_limits<std::int64_t>::max(), 300},
  };
  // The attempt count is streamed with each failure so a wrong case can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay_seconds(c.attempts), c.seconds) << "attempts " << c.attempts;
  }
}

// ------------------------------------------------------------------ fixtures

// What a row holds after the uploader dealt with it. delay is next_retry_at
// minus updated_at, both written by one statement with one 'now'.
struct RowState {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::int64_t attempts = 0;
  std::optional<std::string> job_id;
  // Empty when next_retry_at is NULL, as it is after a final failure or an upload, because SQL
  // subtraction with NULL gives NULL.
  std::optional<std::int64_t> delay;
};

// A port on 127.0.0.1 that nothing listens on: bound once to get a free
// number, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it chose.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(address.sin_port);
}

// configure stores this token, and the request test expects it in the Authorization header.
constexpr std::string_view kToken = "tok-3f9a";

// A platform failure that credentials_ returns on reads; the pass passes its detail on in
// "Platform secure storage failure: keyring locked".
CredentialError locked_keyring() {
  CredentialError error;
  error.kind = CredentialError::Kind::PlatformFailure;
  error.detail = "keyring locked";
  return error;
}

class UploaderTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    // The App sends its events to sink_ and reads the token from credentials_, so tests can count
    // events and make token reads fail.
    app_ = std::make_unique<App>(app_paths(), sink_, PlatformServices{.credentials = &credentials_});
    auto db = testing::open_test_db(*app_);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
  }

  // The token defaults to kToken; passing nullopt stores none, which together with delete_token
  // leaves the app with no token.
  void configure(const std::string& hub_url, std::optional<std::string> token = std::string(kToken)) {
    NimbrelConfig config;
    config.hub_url = hub_url;
    ASSERT_TRUE(save_config(*app_, config));
    if (token) {
      ASSERT_TRUE(store_token(*app_, *token));
    }
  }

  // Records a queued file; `created_at` orders the due list.
  std::string queue_file(const std::string& name, std::string_view content,
                         std::int64_t attempts = 0, std::string created_at = "") {
    const auto path = write_file("watched/" + name, content);
    return queue_row(name, path.string(), attempts, std::move(created_at));
  }
  // The row's key is "sha-" plus the name, so tests can find a row from its file name alone.
  // Attempts and created_at are set after the insert; an empty created_at keeps the value the
  // insert gave it.
  std::string queue_row(const std::string& name, const std::string& path, std::int64_t attempts = 0,
                        std::string created_at = "") {
    const std::string sha = "sha-" + name;
    EXPECT_TRUE(insert_file(*db_, sha, path, name, "queued"));
    sql("UPDATE files SET attempts = ?2 WHERE sha256 = ?1", sha, std::to_string(attempts));
    if (!created_at.empty()) {
      sql("UPDATE files SET created_at = ?2 WHERE sha256 = ?1", sha, created_at);
    }
    return sha;
  }

  void sql(const std::string& text, const std::string& a = "", const std::string& b = "") {
    auto guard = lock_db(*db_);
    ASSERT_TRUE(guard);
    SQLite::Statement statement(guard->connection(), text);
    // Parameters the statement does not use are left unbound, so one helper serves one-, two- and
    // no-parameter statements.
    if (statement.getBindParameterCount() >= 1) statement.bind(1, a);
    if (statement.getBindParameterCount() >= 2) statement.bind(2, b);
    statement.exec();
  }

  RowState row(const std::string& sha) {
    auto guard = lock_db(*db_);
    EXPECT_TRUE(guard);
    // The delay is the number of whole seconds from updated_at to next_retry_at. The uploader
    // writes both with the same 'now', so the difference is exactly the delay it chose.
    SQLite::Statement statement(
        guard->connection(),
        "SELECT status, error, error_code, attempts, job_id, "
        "CAST(strftime('%s', next_retry_at) AS INTEGER) - CAST(strftime('%s', updated_at) AS "
        "INTEGER) FROM files WHERE sha256 = ?1");
    statement.bind(1, sha);
    EXPECT_TRUE(statement.executeStep()) << "no row " << sha;
    // A NULL column becomes nullopt, so a test can tell "no error" apart from an empty error.
    const auto text = [&](int i) -> std::optional<std::string> {
      auto column = statement.getColumn(i);
      return column.isNull() ? std::nullopt : std::optional<std::string>(column.getString());
    };
    RowState state;
    state.status = statement.getColumn(0).getString();
    state.error = text(1);
    state.error_code = text(2);
    state.attempts = statement.getColumn(3).getInt64();
    state.job_id = text(4);
    if (!statement.getColumn(5).isNull()) state.delay = statement.getColumn(5).getInt64();
    return state;
  }

  // Lets a retried row be due again without waiting for its time.
  void make_due(const std::string& sha) {
    sql("UPDATE files SET next_retry_at = NULL WHERE sha256 = ?1", sha);
  }

  // The default timing is used unless a test needs short limits.
  void pass(UploaderTiming timing = {}) {
    auto result = upload_pass(*app_, unwritten_, timing);
    ASSERT_TRUE(result) << result.error();
  }

  // Counts the kFilesChanged events the uploader sent to the sink; each row normally gives two,
  // one for "uploading" and one for its outcome.
  size_t changes() const { return sink_.count(kFilesChanged); }

  testing::RecordingSink sink_;
  testing::MemoryCredentialStore credentials_;
  std::unique_ptr<App> app_;
  std::shared_ptr<Db> db_;
  UnwrittenOutcomes unwritten_;  // the worker's, across the passes of a test
  // Captures only the uploader's log target, so contains and wait_for_prefix see its lines alone.
  testing::LogCapture logs_{log::target::kUploader};
};

// ------------------------------------------------------------------ outcomes

// How the hub side of one case is set up.
enum class HubSide { Scripted, ClosedPort, FileMissing };

struct OutcomeCase {
  std::string name;
  HubSide side;
  HubReply reply;
  // The row afterwards (it starts "queued" with attempts 2).
  std::string status;
  std::optional<std::string> error;  // exact text
  std::string error_prefix;          // when the rest is the client's own text
  std::optional<std::string> code;
  // Attempts start at 2: a retry makes 3, a final failure keeps 2, and an upload resets them to 0.
  std::int64_t attempts;
  std::optional<std::string> job_id;
  // Retries from 2 attempts wait 5·2² = 20 seconds; other outcomes leave no retry time.
  std::optional<std::int64_t> delay;
  // The outcome's log line: level and message ("{sha}" and "{error}" are
  // filled in).
  std::string log_level;
  std::string log_message;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

HubReply reply(int status, std::string body = "") { return HubReply::json(status, std::move(body)); }

// The body carries a jobId that must never be read, since a status other than 202 is judged on its
// own. A final failure keeps 2 attempts and has no retry time, and it is logged at ERROR with the
// row's sha, which the fmt escape leaves as a literal "{sha}" to fill in later.
OutcomeCase failed(std::string name, int status, std::string code) {
  const std::string message = fmt::format("hub returned HTTP {}", status);
  return {name, HubSide::Scripted, reply(status, R"({"jobId":"never-read"})"), "failed", message,
          "",   code, 2, std::nullopt, std::nullopt, "ERROR",
          fmt::format("failed {{sha}} [{}]: {}", code, message)};
}

// Busy statuses are retried with code SERVER_BUSY, and the WARN line names the file rather than
// the sha.
OutcomeCase busy(std::string name, int status) {
  const std::string message = fmt::format("hub returned HTTP {}", status);
  return {name,          HubSide::Scripted, reply(status), "queued", message, "", "SERVER_BUSY", 3,
          std::nullopt, 20, "WARN", fmt::format("retry a.gcd [SERVER_BUSY]: {}", message)};
}

// A 202 whose body does not give a string jobId is a bad answer. It is retried with code
// UPLOAD_ERROR, and the decoding message is the error text.
OutcomeCase bad_202(std::string name, std::string body) {
  const std::string message = "bad hub response: error decoding response body";
  return {name, HubSide::Scripted, reply(202, std::move(body)), "queued", message, "",
          "UPLOAD_ERROR", 3, std::nullopt, 20, "WARN", "retry a.gcd [UPLOAD_ERROR]: " + message};
}

// Only 202 means accepted: 200, 201, 204 and redirects are rejected like other 4xx statuses, and
// 599 still counts as busy. Unknown keys and a trailing line feed in a 202 body are allowed, but a
// numeric jobId is not. The unreachable case checks only the error prefix, because the rest is the
// HTTP client's own text.
std::vector<OutcomeCase> outcome_cases() {
  std::vector<OutcomeCase> cases = {
      {"FileGone", HubSide::FileMissing, {}, "failed", "read failed: No such file or directory", "",
       "FILE_GONE", 2, std::nullopt, std::nullopt, "ERROR",
       "failed {sha} [FILE_GONE]: read failed: No such file or directory"},
      {"HubUnreachable", HubSide::ClosedPort, {}, "queued", std::nullopt, "upload failed: ",
       "OFFLINE", 3, std::nullopt, 20, "WARN", "retry a.gcd [OFFLINE]: {error}"},
      {"Accepted", HubSide::Scripted, reply(202, R"({"jobId":"job-77"})"), "uploaded",
       std::nullopt, "", std::nullopt, 0, "job-77", std::nullopt, "INFO",
       "uploaded a.gcd (job job-77)"},
      {"AcceptedWithUnknownKeysAndTrailingLineFeed", HubSide::Scripted,
       reply(202, "{\"extra\":[{\"a\":1}],\"jobId\":\"j-2\"}\n"), "uploaded", std::nullopt, "",
       std::nullopt, 0, "j-2", std::nullopt, "INFO", "uploaded a.gcd (job j-2)"},
      bad_202("AcceptedButNotJson", "<html>accepted</html>"),
      bad_202("AcceptedWithoutJobId", R"({"id":"job-1"})"),
      bad_202("AcceptedWithEmptyBody", ""),
      bad_202("AcceptedWithNumericJobId", R"({"jobId":17})"),
      failed("Unauthorized", 401, "AUTH_FAILED"),
      failed("Forbidden", 403, "ACCESS_DENIED"),
      busy("RequestTimeout", 408),
      busy("TooManyRequests", 429),
      busy("InternalError", 500),
      busy("Unavailable", 503),
      busy("HighestStatus", 599),
      failed("Ok", 200, "UPLOAD_REJECTED"),
      failed("Created", 201, "UPLOAD_REJECTED"),
      failed("NoContent", 204, "UPLOAD_REJECTED"),
      failed("Redirect", 302, "UPLOAD_REJECTED"),
      failed("BadRequest", 400, "UPLOAD_REJECTED"),
      failed("NotFound", 404, "UPLOAD_REJECTED"),
      failed("Conflict", 409, "UPLOAD_REJECTED"),
  };
  return cases;
}

class UploadOutcome : public UploaderTest, public ::testing::WithParamInterface<OutcomeCase> {};

// One case per branch of the uploader's outcome handling, with the row, the events, the request
// count and the log line all checked.
TEST_P(UploadOutcome, WritesTheRowAndTellsThePageTwice) {
  const OutcomeCase& c = GetParam();
  FakeHub hub;
  std::string sha;
  // The row points at a path under watched/ where no file was ever written.
  if (c.side == HubSide::FileMissing) {
    sha = queue_row("a.gcd", (root() / "watched" / "a.gcd").string(), 2);
  } else {
    sha = queue_file("a.gcd", "GCD\x01payload", 2);
  }
  // Nothing listens on this port, so the connection fails before any request is made.
  if (c.side == HubSide::ClosedPort) {
    configure(fmt::format("http://127.0.0.1:{}", closed_port()));
  } else {
    configure(hub.url());
    // The missing-file case scripts a reply too, but never sends a request to use it.
    hub.script(kSamplesRoute, {c.reply});
  }

  pass();

  const RowState state = row(sha);
  EXPECT_EQ(state.status, c.status);
  if (c.error_prefix.empty()) {
    EXPECT_EQ(state.error, c.error);
  } else {
    ASSERT_TRUE(state.error);
    EXPECT_TRUE(state.error->starts_with(c.error_prefix)) << *state.error;
    EXPECT_GT(state.error->size(), c.error_prefix.size()) << "the client's text is missing";
  }
  EXPECT_EQ(state.error_code, c.code);
  EXPECT_EQ(state.attempts, c.attempts);
  EXPECT_EQ(state.job_id, c.job_id);
  EXPECT_EQ(state.delay, c.delay);

  // One event when the row became "uploading", one for its outcome.
  EXPECT_EQ(changes(), 2u);
  // No request for a file that cannot be read, nor for an unreachable hub.
  EXPECT_EQ(hub.count(kSamplesRoute), c.side == HubSide::Scripted ? 1u : 0u);

  std::string message = c.log_message;
  // The placeholders are filled with this case's sha and with the error that was stored, which for
  // the unreachable case is the client's own text.
  if (auto at = message.find("{sha}"); at != std::string::npos) message.replace(at, 5, sha);
  if (auto at = message.find("{error}"); at != std::string::npos) {
    message.replace(at, 7, state.error.value_or(""));
  }
  // Every case, even the missing file, logs "uploading" before its outcome.
  EXPECT_TRUE(logs_.contains("INFO uploading a.gcd"));
  EXPECT_TRUE(logs_.contains(fmt::format("{} {}", c.log_level, message))) << message;
}

// Each instance is named after its case, so a failure shows which branch broke.
INSTANTIATE_TEST_SUITE_P(EveryBranch, UploadOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A request cut off by the whole-request limit: before any answer it is the
// hub being unreachable; while a 202's body is still coming it is a bad
// answer. Both are retried.
TEST_F(UploaderTest, TheRequestLimitCutsOffASilentHubAndASlow202Body) {
  FakeHub hub;
  configure(hub.url());
  HubReply silent = HubReply::stalled();
  HubReply slow_body = HubReply::json(202, R"({"jobId":"late"})");
  slow_body.stall_body = true;
  hub.script(kSamplesRoute, {silent, slow_body});
  // The created_at times make a.gcd go first, so it gets the silent reply and b.gcd gets the slow
  // body.
  const auto first = queue_file("a.gcd", "a", 0, "2024-01-01 00:00:01");
  const auto second = queue_file("b.gcd", "b", 0, "2024-01-01 00:00:02");

  // A 300 ms limit on the whole request and a 1 ms rest between files keep the pass short.
  pass({.rest = std::chrono::milliseconds(1), .request_timeout = std::chrono::milliseconds(300)});
  hub.release_stalls();

  const RowState a = row(first);
  EXPECT_EQ(a.status, "queued");
  EXPECT_EQ(a.error_code, "OFFLINE");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->starts_with("upload failed: ")) << *a.error;
  // The first retry from 0 attempts waits 5·2⁰ = 5 seconds.
  EXPECT_EQ(a.delay, 5);

  const RowState b = row(second);
  EXPECT_EQ(b.status, "queued");
  EXPECT_EQ(b.error_code, "UPLOAD_ERROR");
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(b.error->starts_with("bad hub response: ")) << *b.error;
  // A body cut off by the limit gives the client's own message, not the decoding message used for
  // a complete but malformed body.
  EXPECT_NE(*b.error, "bad hub response: error decoding response body");
  EXPECT_EQ(b.delay, 5);
}

// No request limit that these tests could reach: a body that is read to
// its end would keep the pass from ever ending.
constexpr UploaderTiming kNoRequestLimit{.rest = std::chrono::milliseconds(1),
                                         .request_timeout = std::chrono::hours(1)};

// An answer other than 202 is judged by its status alone; its body, however
// long, is not waited for.
TEST_F(UploaderTest, AnswersOtherThan202DoNotWaitForTheirBody) {
  // With no request limit within reach, a body that was read to its end would keep this pass from
  // ever ending.
  FakeHub hub;
  configure(hub.url());
  // 16 KiB of filler, sent again and again after the status line.
  const std::string filler(16 * 1024, 'x');
  hub.script(kSamplesRoute,
             {HubReply::endless(401, "", filler), HubReply::endless(503, "", filler)});
  const auto refused = queue_file("a.gcd", "a", 0, "2024-01-01 00:00:01");
  const auto busy = queue_file("b.gcd", "b", 0, "2024-01-01 00:00:02");

  pass(kNoRequestLimit);

  EXPECT_EQ(row(refused).status, "failed");
  EXPECT_EQ(row(refused).error_code, "AUTH_FAILED");
  EXPECT_EQ(row(busy).status, "queued");
  EXPECT_EQ(row(busy).error, "hub returned HTTP 503");
  EXPECT_EQ(row(busy).error_code, "SERVER_BUSY");
}

// The 202's body is read up to the cap on hub replies; a longer one, or one
// without end, is a bad answer and the file is retried.
TEST_F(UploaderTest, A202BodyPastTheCapIsABadAnswer) {
  // json_object_of_size builds a JSON object of exactly the given size around the jobId member.
  // The error text gives the cap, kMaxReplyBody, as 2 MiB.
  FakeHub hub;
  configure(hub.url());
  const std::string members = R"("jobId":"job-big")";
  const struct {
    std::string name;
    HubReply reply;
    bool accepted;
  } cases[] = {
      {"exactly the cap", HubReply::json(202, testing::json_object_of_size(members, kMaxReplyBody)),
       true},
      {"one byte more",
       HubReply::json(202, testing::json_object_of_size(members, kMaxReplyBody + 1)), false},
      {"without end",
       HubReply::endless(202, testing::json_object_without_end(members), std::string(65536, 'a')),
       false},
  };
  // Each case scripts its own reply and queues a new file with a new name, so it has a row of its
  // own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.script(kSamplesRoute, {c.reply});
    const auto sha = queue_file(c.name + ".gcd", c.name);

    pass(kNoRequestLimit);

    const RowState state = row(sha);
    if (c.accepted) {
      EXPECT_EQ(state.status, "uploaded");
      EXPECT_EQ(state.job_id, "job-big");
    } else {
      EXPECT_EQ(state.status, "queued");
      EXPECT_EQ(state.job_id, std::nullopt);
      EXPECT_EQ(state.error, "bad hub response: the reply is larger than 2 MiB");
      EXPECT_EQ(state.error_code, "UPLOAD_ERROR");
      // A rejected body counts as a first retry, so the wait is 5 seconds.
      EXPECT_EQ(state.delay, 5);
    }
  }
}

// ------------------------------------------------------------------ back-off in the table

TEST_F(UploaderTest, ABusyHubPushesTheRetryOutFromFiveSecondsToFiveMinutes) {
  FakeHub hub;
  configure(hub.url());
  hub.script(kSamplesRoute, {HubReply::status_only(503)});
  const auto sha = queue_file("a.gcd", "content");

  std::vector<std::int64_t> delays;
  // Each pass meets the 503 again; make_due then clears the retry time so the next pass takes the
  // row at once.
  for (int i = 0; i < 8; ++i) {
    pass();
    const RowState state = row(sha);
    ASSERT_EQ(state.status, "queued");
    EXPECT_EQ(state.attempts, i + 1);
    ASSERT_TRUE(state.delay);
    delays.push_back(*state.delay);
    make_due(sha);
  }
  // Attempts 0 to 7 give 5·2ⁿ seconds, and the cap holds from the seventh pass on.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  EXPECT_EQ(hub.count(kSamplesRoute), 8u);
}

TEST_F(UploaderTest, ARetriedRowWaitsForItsTime) {
  FakeHub hub;
  configure(hub.url());
  hub.script(kSamplesRoute, {HubReply::status_only(500)});
  const auto sha = queue_file("a.gcd", "content");

  pass();
  pass();  // the row's retry time lies five seconds ahead

  // The second pass found nothing due: one request in all, and attempts still 1.
  EXPECT_EQ(hub.count(kSamplesRoute), 1u);
  EXPECT_EQ(row(sha).attempts, 1);
}

TEST_F(UploaderTest, ANegativeAttemptsCountRetriesAfterFiveSeconds) {
  FakeHub hub;
  configure(hub.url());
  hub.script(kSamplesRoute, {HubReply::status_only(429)});
  const auto sha = queue_file("a.gcd", "content", -4);

  pass();

  const RowState state = row(sha);
  // Any count at or below zero waits the base 5 seconds.
  EXPECT_EQ(state.delay, 5);
  // Attempts go up by one even when negative: -4 becomes -3.
  EXPECT_EQ(state.attempts, -3);
}

// ------------------------------------------------------------------ the request

TEST_F(UploaderTest, PostsTheFileAsOneMultipartPartWithTheBearerToken) {
  FakeHub hub;
  configure(hub.url());
  // The explicit length of 22 keeps the bytes after the NUL, up to the closing dashes. The content
  // holds a CRLF and text that looks like a multipart boundary, which must reach the hub
  // unchanged.
  const std::string bytes("GCD\0\x01\x02\xff\xfe\r\n--boundary--\r\n", 22);
  queue_file("run 01.gcd", bytes, 0, "2024-01-01 00:00:01");
  // An empty file is still sent, as an empty part.
  queue_file("empty.gcd", "", 0, "2024-01-01 00:00:02");

  pass();

  const auto requests = hub.requests(kSamplesRoute);
  ASSERT_EQ(requests.size(), 2u);
  const struct {
    std::string filename;
    std::string content;
  } expected[] = {{"run 01.gcd", bytes}, {"empty.gcd", ""}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/samples");
    EXPECT_EQ(request.header("Authorization"), fmt::format("Bearer {}", kToken));
    // The token is sent once, in exactly one Authorization header.
    EXPECT_EQ(request.header_count("Authorization"), 1u);
    ASSERT_TRUE(request.header("Content-Type"));
    EXPECT_TRUE(request.header("Content-Type")->starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(request.parts.size(), 1u);
    EXPECT_EQ(request.parts[0].name, "file");
    EXPECT_EQ(request.parts[0].filename, expected[i].filename);
    EXPECT_EQ(request.parts[0].content_type, "application/octet-stream");
    EXPECT_EQ(request.parts[0].content, expected[i].content);
  }
}

TEST_F(UploaderTest, SendsTheContentOnDiskAtUploadTime) {
  FakeHub hub;
  configure(hub.url());
  const auto sha = queue_file("a.gcd", "recorded content");
  // The file is overwritten after its row was recorded.
  write_file("watched/a.gcd", "changed since");

  pass();

  const auto requests = hub.requests(kSamplesRoute);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].content, "changed since");
  // A change since the row was recorded does not fail the upload.
  EXPECT_EQ(row(sha).status, "uploaded");
}

TEST_F(UploaderTest, TrailingSlashesOfTheHubUrlAreDropped) {
  for (const std::string slashes : {"/", "///"}) {
    FakeHub hub;
    configure(hub.url() + slashes);
    // Each hub is new, and each file name is new, "a1.gcd" and then "a3.gcd", so each pass has
    // exactly one due row.
    const auto sha = queue_file("a" + std::to_string(slashes.size()) + ".gcd", "content");

    pass();

    const auto requests = hub.requests(kSamplesRoute);
    ASSERT_EQ(requests.size(), 1u) << slashes;
    // Trailing slashes are dropped before the route is appended, so the target is never
    // "//samples".
    EXPECT_EQ(requests[0].target, "/samples") << slashes;
    EXPECT_EQ(row(sha).status, "uploaded") << slashes;
  }
}

TEST_F(UploaderTest, AHubUrlWithoutSchemeIsRetriedAsOffline) {
  FakeHub hub;
  int n = 0;
  const std::string urls[] = {fmt::format("127.0.0.1:{}", hub.port()),
                              fmt::format("localhost:{}", hub.port()), "localhost"};
  // configure replaces the previous URL. The file from an earlier iteration now waits 5 seconds
  // for its retry, so each pass sends only the new file.
  for (const std::string& url : urls) {
    const auto sha = queue_file(fmt::format("f{}.gcd", n++), "content");
    configure(url);

    pass();

    const RowState state = row(sha);
    EXPECT_EQ(state.status, "queued") << url;
    EXPECT_EQ(state.error_code, "OFFLINE") << url;
    ASSERT_TRUE(state.error) << url;
    EXPECT_TRUE(state.error->starts_with("upload failed: ")) << *state.error;
  }
  // None of the URLs without a scheme reached the hub.
  EXPECT_EQ(hub.count(kSamplesRoute), 0u);
}

TEST_F(UploaderTest, UploadsOverHttpsWhenTheHubsCertificateIsTrusted) {
  FakeHub::Options options;
  options.https = true;
  FakeHub hub(options);
  // The app trusts the hub's test CA, so the TLS handshake succeeds.
  app_->set_test_ca_file(hub.ca_file());
  configure(hub.url());
  const auto sha = queue_file("a.gcd", "content");

  pass();

  EXPECT_EQ(row(sha).status, "uploaded");
  EXPECT_EQ(hub.count(kSamplesRoute), 1u);
}

TEST_F(UploaderTest, AnUntrustedCertificateIsRetriedAsOffline) {
  FakeHub::Options options;
  options.https = true;
  FakeHub hub(options);
  configure(hub.url());
  const auto sha = queue_file("a.gcd", "content");

  pass();

  const RowState state = row(sha);
  EXPECT_EQ(state.status, "queued");
  EXPECT_EQ(state.error_code, "OFFLINE");
  // Without that CA the handshake fails before a request is recorded, and the file is retried like
  // an unreachable hub.
  EXPECT_EQ(hub.count(kSamplesRoute), 0u);
}

// ------------------------------------------------------------------ the pass

TEST_F(UploaderTest, IncompleteSetupLeavesTheRowsAlone) {
  FakeHub hub;
  const struct {
    std::string name;
    std::string hub_url;
    bool token;
  } cases[] = {
      {"no token", hub.url(), false},
      {"empty hub URL", "", true},
      {"hub URL of slashes only", "///", true},
  };
  // One row starts with 3 attempts, to show that a skipped pass does not change counts.
  const auto first = queue_file("a.gcd", "a", 3);
  const auto second = queue_file("b.gcd", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is cleared before each case, so only "no token" has none and the other cases fail
    // on the URL alone.
    ASSERT_TRUE(delete_token(*app_));
    configure(c.hub_url, c.token ? std::optional<std::string>(kToken) : std::nullopt);

    pass();

    // The rows keep their status and attempts and get no error: an incomplete setup is not counted
    // against the files.
    for (const auto& [sha, attempts] : {std::pair{first, 3}, std::pair{second, 0}}) {
      const RowState state = row(sha);
      EXPECT_EQ(state.status, "queued");
      EXPECT_EQ(state.attempts, attempts);
      EXPECT_FALSE(state.error);
      EXPECT_FALSE(state.error_code);
    }
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(hub.count(kSamplesRoute), 0u);
  }
  // The log gives how many files are waiting, and the "due" line that a real pass writes never
  // appears.
  EXPECT_TRUE(logs_.contains("DEBUG uploader: 2 file(s) queued but setup incomplete"));
  EXPECT_FALSE(logs_.contains("DEBUG uploader: 2 file(s) due"));
}

TEST_F(UploaderTest, ASettingsOrTokenFailureEndsThePassBeforeAnyFile) {
  FakeHub hub;
  configure(hub.url());
  const auto sha = queue_file("a.gcd", "content");

  // Token reads fail first, while the settings are still valid.
  credentials_.fail_reads(locked_keyring());
  auto result = upload_pass(*app_, unwritten_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Platform secure storage failure: keyring locked");

  // Then the settings are broken. The error text is the parser's, so the test only checks that
  // there is one.
  write_file(*config_path(*app_), "{ not json");
  result = upload_pass(*app_, unwritten_);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());

  EXPECT_EQ(row(sha).status, "queued");
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(hub.count(kSamplesRoute), 0u);
}

TEST_F(UploaderTest, APassWithNothingDueReadsNoSettings) {
  // A broken settings file would fail the pass if it were read.
  write_file(*config_path(*app_), "{ not json");
  // Failing token reads as well show that neither the token nor the settings is read when nothing
  // is due.
  credentials_.fail_reads(locked_keyring());
  queue_file("done.gcd", "content");
  sql("UPDATE files SET status = 'uploaded'");

  // The only row is already uploaded, so nothing is due and the pass succeeds.
  EXPECT_TRUE(upload_pass(*app_, unwritten_));
  EXPECT_EQ(changes(), 0u);
}

TEST_F(UploaderTest, ARevokedTokenFailsEveryDueFileOfThePass) {
  FakeHub hub;
  configure(hub.url());
  hub.add_token("another-token", "rw");  // the hub now refuses ours with 401
  std::vector<std::string> shas;
  for (int i = 0; i < 3; ++i) shas.push_back(queue_file(fmt::format("f{}.gcd", i), "content", 1));

  pass();

  // A 401 fails every due file, each after its own request; the pass does not stop after the first
  // one.
  EXPECT_EQ(hub.count(kSamplesRoute), 3u);
  for (const auto& sha : shas) {
    const RowState state = row(sha);
    EXPECT_EQ(state.status, "failed");
    EXPECT_EQ(state.error, "hub returned HTTP 401");
    EXPECT_EQ(state.error_code, "AUTH_FAILED");
    EXPECT_EQ(state.attempts, 1);
    EXPECT_FALSE(state.delay);
  }
  // Two events per file: three files give 6.
  EXPECT_EQ(changes(), 6u);
  EXPECT_TRUE(logs_.contains("DEBUG uploader: 3 file(s) due"));
}

TEST_F(UploaderTest, UploadsOldestFirstAndOneAtATime) {
  FakeHub hub;
  configure(hub.url());
  // Recorded in another order than their age.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"newest.gcd", "2024-03-01 10:00:00"},
      {"oldest.gcd", "2024-01-01 10:00:00"},
      {"middle.gcd", "2024-02-01 10:00:00"},
  };
  for (const auto& [name, created] : files) queue_file(name, name, 0, created);
  const std::vector<std::string> order = {"oldest.gcd", "middle.gcd", "newest.gcd"};

  // When the hub has answered upload k, every earlier file already has its
  // outcome and no later one has been touched.
  std::mutex mutex;
  // The hub calls on_upload while it handles each upload, possibly from its own thread, so the
  // mutex guards answered and the list.
  std::vector<std::string> seen_out_of_turn;
  size_t answered = 0;
  hub.on_upload([&](const std::string&, const testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string status = row("sha-" + order[i]).status;
      // At upload k, files before k are uploaded, file k is uploading, or already uploaded if its
      // outcome was written first, and later files are still queued.
      const bool ok = i < answered ? status == "uploaded"
                      : i == answered ? status == "uploading" || status == "uploaded"
                                      : status == "queued";
      if (!ok) seen_out_of_turn.push_back(fmt::format("{} {} at upload {}", order[i], status, answered));
    }
    ++answered;
  });

  pass();

  std::vector<std::string> sent;
  for (const auto& request : hub.requests(kSamplesRoute)) {
    ASSERT_EQ(request.parts.size(), 1u);
    sent.push_back(request.parts[0].filename);
  }
  EXPECT_EQ(sent, order);
  EXPECT_TRUE(seen_out_of_turn.empty()) << fmt::format("{}", fmt::join(seen_out_of_turn, "; "));
  for (const auto& name : order) EXPECT_EQ(row("sha-" + name).status, "uploaded");
}

TEST_F(UploaderTest, AFailureDoesNotStopThePass) {
  FakeHub hub;
  configure(hub.url());
  // The three replies are used in order by the three files that reach the hub; the missing file
  // sends nothing.
  hub.script(kSamplesRoute, {HubReply::status_only(500), HubReply::status_only(400),
                             HubReply::json(202, R"({"jobId":"j"})")});
  // The oldest row points at a path where no file exists, so it fails before any request is made.
  const auto gone = queue_row("gone.gcd", (root() / "nowhere.gcd").string(), 0, "2024-01-01 00:00:00");
  const auto busy = queue_file("busy.gcd", "x", 0, "2024-01-01 00:00:01");
  const auto rejected = queue_file("rejected.gcd", "x", 0, "2024-01-01 00:00:02");
  const auto accepted = queue_file("accepted.gcd", "x", 0, "2024-01-01 00:00:03");

  pass();

  EXPECT_EQ(row(gone).error_code, "FILE_GONE");
  EXPECT_EQ(row(busy).error_code, "SERVER_BUSY");
  EXPECT_EQ(row(rejected).error_code, "UPLOAD_REJECTED");
  EXPECT_EQ(row(accepted).status, "uploaded");
  // All four rows, the missing file included, send two events each: 8.
  EXPECT_EQ(changes(), 8u);
}

TEST_F(UploaderTest, ARowRemovedDuringThePassIsStillUploaded) {
  FakeHub hub;
  configure(hub.url());
  queue_file("a.gcd", "content");
  // The row is listed before its table row is deleted, then passed straight to upload_file.
  const FileRow listed = due_files(*db_).value().at(0);
  sql("DELETE FROM files");

  // The request is still sent and both events are emitted, even though the status writes find no
  // row.
  upload_file(*app_, hub.url(), kToken, listed, unwritten_);

  EXPECT_EQ(hub.count(kSamplesRoute), 1u);
  EXPECT_EQ(changes(), 2u);
  // No row is created again by the outcome writes.
  EXPECT_TRUE(due_files(*db_).value().empty());
}

// What lies at a recorded path is not trusted: anything but a regular file
// fails its row as a missing file does, without blocking the pass (a pipe
// with no writer) or reading without end (a device), and the file after it
// is still uploaded.
TEST_F(UploaderTest, WhatIsNotARegularFileAtTheRecordedPathFailsTheRow) {
  namespace fs = std::filesystem;
  // A directory with a .gcd name.
  fs::create_directories(root() / "watched" / "dir.gcd");
  // A FIFO with no writer; opening it for reading the usual way would block.
  ASSERT_EQ(::mkfifo((root() / "watched" / "pipe.gcd").c_str(), 0600), 0);
  // A symlink to an endless device; it is refused with the system's loop error instead of being
  // followed.
  fs::create_symlink("/dev/zero", root() / "watched" / "zero.gcd");
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"dir.gcd", "read failed: Is a directory"},
      {"pipe.gcd", "read failed: not a regular file"},
      {"zero.gcd", "read failed: Too many levels of symbolic links"},
  };
  // The three odd paths get created_at times at seconds 1 to 3, and the regular file gets second
  // 9, so it goes last and shows the pass went on after them.
  int second = 0;
  for (const auto& c : cases) {
    queue_row(c.name, (root() / "watched" / c.name).string(), 0,
              fmt::format("2024-01-01 00:00:0{}", ++second));
  }
  // The one regular file, which must still be uploaded after the three failures.
  const auto regular = queue_file("regular.gcd", "content", 0, "2024-01-01 00:00:09");
  FakeHub hub;
  configure(hub.url());

  pass();

  for (const auto& c : cases) {
    const RowState state = row("sha-" + c.name);
    EXPECT_EQ(state.status, "failed") << c.name;
    EXPECT_EQ(state.error, c.error) << c.name;
    EXPECT_EQ(state.error_code, "FILE_GONE") << c.name;
  }
  EXPECT_EQ(row(regular).status, "uploaded");
  const auto requests = hub.requests(kSamplesRoute);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].filename, "regular.gcd");
}

// ------------------------------------------------------------------ a failing database

// The database refusing writes the way a full disk does, until recover().
constexpr std::string_view kRefuseOutcomes =
    "CREATE TRIGGER disk_full BEFORE UPDATE ON files WHEN NEW.status <> 'uploading' "
    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
// Unlike kRefuseOutcomes, this also refuses the "uploading" status, so the row stays "queued"
// through the upload.
constexpr std::string_view kRefuseEveryUpdate =
    "CREATE TRIGGER disk_full BEFORE UPDATE ON files "
    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
// Dropping the trigger lets the database take writes again.
constexpr std::string_view kRecover = "DROP TRIGGER disk_full";

// An answer the database would not store is kept: while it still refuses,
// a pass writes nothing new and uploads nothing; once it takes writes
// again the answer is written before anything else is sent, and the file
// is never sent a second time.
TEST_F(UploaderTest, AnOutcomeTheDatabaseRefusedIsWrittenOnceItRecovers) {
  // "failed" refuses every update and shows that the request is sent even when "uploading" could
  // not be written.
  const struct {
    std::string name;
    HubReply reply;
    std::string_view refuse;
    std::string status_while_refused;  // "uploading" was written, or not
    std::string status;
    std::optional<std::string> code;
    std::optional<std::string> job_id;
    std::optional<std::int64_t> delay;
  } cases[] = {
      {"uploaded", HubReply::json(202, R"({"jobId":"job-1"})"), kRefuseOutcomes, "uploading",
       "uploaded", std::nullopt, "job-1", std::nullopt},
      {"failed", HubReply::status_only(401), kRefuseEveryUpdate, "queued", "failed",
       "AUTH_FAILED", std::nullopt, std::nullopt},
      {"retried", HubReply::status_only(503), kRefuseOutcomes, "uploading", "queued",
       "SERVER_BUSY", std::nullopt, 5},
  };
  FakeHub hub;
  configure(hub.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.clear_requests();
    // The second reply is for the row queued while the database refuses.
    hub.script(kSamplesRoute, {c.reply, HubReply::json(202, R"({"jobId":"job-next"})")});
    const auto sha = queue_file(c.name + ".gcd", c.name, 0, "2024-01-01 00:00:01");
    // The trigger is added after the insert. It fires only on UPDATE, so inserts still work.
    sql(std::string(c.refuse));

    pass();
    EXPECT_EQ(row(sha).status, c.status_while_refused);
    // The refused answer is kept in unwritten_.
    EXPECT_EQ(unwritten_.size(), 1u);

    // Still refused: the kept answer is tried first and the pass ends
    // there, before the due list; the row queued meanwhile waits.
    // (insert_file alone: the refusing database takes new rows.)
    const std::string next = "sha-next-" + c.name;
    ASSERT_TRUE(insert_file(*db_, next, write_file("watched/next.gcd", "next").string(),
                            "next-" + c.name + ".gcd", "queued"));
    // The event count from before the refused passes, so any event they emit shows.
    const std::size_t changes_refused = changes();
    // Each refused pass fails with the trigger's message, sends no request and emits no event.
    for (int refused_pass = 0; refused_pass < 2; ++refused_pass) {
      const auto refused = upload_pass(*app_, unwritten_);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "database or disk is full");
    }
    EXPECT_EQ(hub.count(kSamplesRoute), 1u);
    EXPECT_EQ(row(sha).status, c.status_while_refused);
    EXPECT_EQ(changes(), changes_refused);

    sql(std::string(kRecover));
    // The first pass after recovery writes the kept answer and then uploads the row that waited.
    pass();
    const RowState state = row(sha);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.error_code, c.code);
    EXPECT_EQ(state.job_id, c.job_id);
    EXPECT_EQ(state.delay, c.delay);
    // The waiting row was sent only after the kept answer was written, as the request order below
    // confirms.
    EXPECT_EQ(row(next).status, "uploaded");
    EXPECT_EQ(unwritten_.size(), 0u);
    const auto requests = hub.requests(kSamplesRoute);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parts.at(0).filename, c.name + ".gcd");
    EXPECT_EQ(requests[1].parts.at(0).filename, "next-" + c.name + ".gcd");
    // Empties the table for the next case; the trigger was already dropped.
    sql("DELETE FROM files");
  }
}

// The worker keeps the refused answer from one pass to the next: once the
// database takes writes again, no row stays "uploading" while it runs.
TEST_F(UploaderTest, TheWorkerLeavesNoRowUploadingOnceTheDatabaseRecovers) {
  FakeHub hub;
  configure(hub.url());
  const auto sha = queue_file("a.gcd", "content");
  // Only outcome writes are refused, so the row reaches "uploading" and stays there while the
  // database refuses.
  sql(std::string(kRefuseOutcomes));
  // A 5 ms rest makes the worker retry the kept answer often.
  std::jthread worker =
      spawn_uploader(*app_, {.rest = std::chrono::milliseconds(5),
                             .request_timeout = std::chrono::seconds(10)});

  // Waits for the one upload, then for the pass error that the refused write causes.
  ASSERT_TRUE(hub.wait_for_requests(kSamplesRoute, 1));
  ASSERT_TRUE(logs_.wait_for_prefix("ERROR uploader: database or disk is full"));
  EXPECT_EQ(row(sha).status, "uploading");
  sql(std::string(kRecover));
  // "uploading", the refused answer, and the answer written at last.
  ASSERT_TRUE(sink_.wait_for(kFilesChanged, 3));
  // Asks the worker to stop, then waits until it has ended.
  worker.request_stop();
  worker.join();

  EXPECT_EQ(row(sha).status, "uploaded");
  EXPECT_EQ(hub.count(kSamplesRoute), 1u);
}

// ------------------------------------------------------------------ the writers

TEST_F(UploaderTest, TheOutcomeWritersTellThePageEvenWithoutADatabase) {
  // No database and no credential store: only the event and log side of the writers can work.
  App bare(app_paths(), sink_, PlatformServices{});
  FileRow row_without_db;
  row_without_db.sha256 = "x";
  row_without_db.filename = "x.gcd";

  UnwrittenOutcomes unwritten;
  // The "uploading" status is sent as an event but not kept, which is why two outcomes are kept
  // below, not three.
  set_status_and_emit(bare, "x", "uploading");
  // A final failure logs the sha.
  fail_file(bare, "x", "read failed: gone", "FILE_GONE", unwritten);
  // A retry logs the file name from the row.
  retry_file(bare, row_without_db, "hub returned HTTP 500", "SERVER_BUSY", unwritten);

  EXPECT_EQ(changes(), 3u);
  EXPECT_TRUE(logs_.contains("ERROR failed x [FILE_GONE]: read failed: gone"));
  EXPECT_TRUE(logs_.contains("WARN retry x.gcd [SERVER_BUSY]: hub returned HTTP 500"));
  // Kept for a database that may yet come; the pass cannot write them.
  EXPECT_EQ(unwritten.size(), 2u);
  // The kept outcomes cannot be written, so the pass fails at once.
  const auto pass = upload_pass(bare, unwritten);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "the database is not open");
}

// ------------------------------------------------------------------ the worker

TEST_F(UploaderTest, TheWorkerUploadsWhatBecomesDueAndLogsFailedPasses) {
  FakeHub hub;
  // Broken settings make every pass fail until they are fixed.
  write_file(*config_path(*app_), "{ not json");
  queue_file("a.gcd", "content");
  const UploaderTiming timing{.rest = std::chrono::milliseconds(5),
                              .request_timeout = std::chrono::seconds(10)};
  std::jthread worker = spawn_uploader(*app_, timing);

  // The broken settings fail passes, each logged, until they are repaired.
  ASSERT_TRUE(logs_.wait_for_prefix("ERROR uploader: "));
  // No row was touched while the settings were broken.
  EXPECT_EQ(changes(), 0u);
  // Fixing the settings lets the next pass upload a.gcd, which gives two events.
  configure(hub.url());
  ASSERT_TRUE(sink_.wait_for(kFilesChanged, 2));
  ASSERT_TRUE(hub.wait_for_requests(kSamplesRoute, 1));
  // Queued while the worker runs; it is picked up on a later pass, which gives events 3 and 4.
  const auto second = queue_file("b.gcd", "more");
  ASSERT_TRUE(sink_.wait_for(kFilesChanged, 4));
  worker.request_stop();
  worker.join();

  EXPECT_EQ(row("sha-a.gcd").status, "uploaded");
  EXPECT_EQ(row(second).status, "uploaded");
}

TEST_F(UploaderTest, StoppingTheWorkerCutsOffTheRequestInFlight) {
  FakeHub hub;
  configure(hub.url());
  // The hub never answers, so only stopping the worker can end the request.
  hub.script(kSamplesRoute, {HubReply::stalled()});
  const auto sha = queue_file("a.gcd", "content");
  std::jthread worker = spawn_uploader(*app_, {});  // the 60-second limit

  ASSERT_TRUE(hub.wait_for_requests(kSamplesRoute, 1));
  // Stopping cuts off the request before the 60-second limit, and join waits for the worker to
  // return.
  worker.request_stop();
  worker.join();

  // As when the process ends mid-upload: the next start puts it back.
  EXPECT_EQ(row(sha).status, "uploading");
  EXPECT_EQ(changes(), 1u);
}

}  // namespace
}  // namespace nimbrel
