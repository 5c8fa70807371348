#include "events/event_stream.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events_fixture.h"
#include "support/fake_hub.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::EventsTest;
using testing::FakeHub;
using testing::HubReply;
using testing::kEventsRoute;
using testing::kJobsRoute;

// Logged each time the stream connects; wait_connected counts these lines.
constexpr std::string_view kConnected = "INFO event stream connected";
constexpr std::string_view kSettingsChanged =
    "INFO event stream: connection settings changed, reconnecting";

// One "data:" line's JSON for a job's status.
std::string event_json(std::string_view job_id, std::string_view status) {
  // The doubled braces are literal braces for fmt.
  return fmt::format(R"({{"jobId":"{}","status":"{}"}})", job_id, status);
}
// A whole event holding one data line.
std::string event(std::string_view job_id, std::string_view status) {
  return fmt::format("data: {}\n\n", event_json(job_id, status));
}

EventStreamTiming fast_timing() {
  EventStreamTiming timing;
  // A 50 ms pause keeps reconnects quick, and the one-hour interval means only connect-time
  // reconciliation runs unless a test shortens it.
  timing.pause = 50ms;
  timing.reconcile_interval = 1h;
  timing.connect_timeout = 5s;
  timing.request_timeout = 5s;
  return timing;
}

class EventStreamTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    // Points the stored hub URL at this test's hub before any worker starts.
    configure(hub_.url());
  }
  void TearDown() override {
    // The worker is stopped and joined before the base fixture's teardown runs.
    stop();
    EventsTest::TearDown();
  }

  void start(EventStreamTiming timing = fast_timing()) {
    worker_ = spawn_event_stream(*app_, timing);
  }
  void stop() {
    // Returns at once when no worker runs or it was already joined, so tests that call stop()
    // themselves do not clash with TearDown.
    if (!worker_.joinable()) return;
    worker_.request_stop();
    worker_.join();
  }

  // A row whose job the hub knows in the same state, so that reconciliation
  // leaves it alone.
  std::string add_known_row(const std::string& name, const std::string& job_id,
                            const std::string& status) {
    // The hub reports received for a locally uploaded row, so reconciliation finds both sides in
    // the same state.
    hub_.set_job_state(job_id, fmt::format(R"({{"status":"{}"}})",
                                           status == "uploaded" ? "received" : status));
    return add_row(name, job_id, status);
  }

  // Waits until the stream connected for the n-th time.
  void wait_connected(std::size_t n = 1) {
    // Waits for the n-th connected line and for an open stream on the hub, so a push right after
    // reaches the worker.
    ASSERT_TRUE(log_.wait_for_line(kConnected, n)) << "connection " << n;
    ASSERT_TRUE(hub_.wait_for_streams(1));
  }
  void wait_status(const std::string& sha, std::string_view status) {
    ASSERT_TRUE(eventually([&] { return status_of(sha) == status; }))
        << sha << " is " << status_of(sha) << ", expected " << status;
  }
  // Pushes an event for a row of its own and waits until it is applied:
  // everything pushed before it has been read by then.
  void barrier() {
    // Each marker gets a fresh name and job id, so repeated barriers never reuse a row.
    const std::string name = fmt::format("marker-{}", ++markers_);
    const auto sha = add_known_row(name, name, "uploaded");
    ASSERT_EQ(hub_.push_events(event(name, "calculating")), 1u);
    wait_status(sha, "calculating");
  }

  FakeHub hub_;
  std::jthread worker_;
  int markers_ = 0;
};

// ------------------------------------------------------------------ dispatch

TEST_F(EventStreamTest, DispatchRulesOverRealEvents) {
  // Per case: a lowercase data field at the start of a line is read with or without a space after
  // the colon; other capitalisation or a leading space is ignored and leaves the row uploaded.
  // Whitespace-only data and JSON without a status change nothing, other field lines are skipped,
  // each data line of one event is applied in turn, CR LF ends a line, and j9's nested job gives
  // submitting_lims and a sample name.
  const struct {
    std::string_view name;
    std::string raw;  // event text, "\n\n" included
    std::string_view job;
    std::string_view status;  // stored afterwards
  } cases[] = {
      {"space after the colon", event("j1", "calculating"), "j1", "calculating"},
      {"no space after the colon", fmt::format("data:{}\n\n", event_json("j2", "calculating")),
       "j2", "calculating"},
      {"capitalised field", fmt::format("Data: {}\n\n", event_json("j3", "calculating")), "j3",
       "uploaded"},
      {"space before the field", fmt::format(" data: {}\n\n", event_json("j4", "calculating")),
       "j4", "uploaded"},
      {"white space only", "data: \t \r\n\n", "", ""},
      {"not a record", "data: {\"jobId\":\"j5\"}\n\n", "j5", "uploaded"},
      {"type, id and comment lines",
       fmt::format("event: job\nid: 17\n: ping\nretry: 5\ndata: {}\n\n",
                   event_json("j6", "calculating")),
       "j6", "calculating"},
      {"two data lines, in order",
       fmt::format("data: {}\ndata: {}\n\n", event_json("j7", "calculating"),
                   event_json("j7", "calculated")),
       "j7", "calculated"},
      {"carriage return line ends",
       fmt::format("data: {}\r\n\n", event_json("j8", "calculating")), "j8", "calculating"},
      {"with a job", fmt::format("data: {{\"jobId\":\"j9\",\"status\":\"filled\",\"job\":"
                                 "{{\"status\":\"filling\",\"sampleName\":\"S-9\"}}}}\n\n"),
       "j9", "submitting_lims"},
  };
  std::vector<std::string> shas;
  std::string chunk;
  for (const auto& c : cases) {
    chunk += c.raw;
    // The whitespace case has no job and no row; it only has to cause no warning.
    if (c.job.empty()) continue;
    shas.push_back(add_known_row(std::string(c.job), std::string(c.job), "uploaded"));
  }
  start();
  wait_connected();
  // All the events go out in one push, so the worker must split them itself.
  ASSERT_EQ(hub_.push_events(chunk), 1u);
  // The marker event follows them on the stream, so once it is applied every case has been read.
  barrier();

  for (const auto& c : cases) {
    if (c.job.empty()) continue;
    EXPECT_EQ(status_of("sha-" + std::string(c.job)), c.status) << c.name;
  }
  EXPECT_EQ(row("sha-j9").sample_name, "S-9");
  EXPECT_EQ(log_.count("DEBUG sse: job j6 status calculating"), 1u);
  // The debug line shows the hub's status filled, while the row stores submitting_lims.
  EXPECT_EQ(log_.count("DEBUG sse: job j9 status filled"), 1u);
  EXPECT_EQ(log_.count("INFO job j7: uploaded -> calculating"), 1u);
  EXPECT_EQ(log_.count("INFO job j7: calculating -> calculated"), 1u);
  // None of the ignored forms counts as a warning.
  EXPECT_EQ(log_.count_starting_with("WARN "), 0u);
  EXPECT_EQ(hub_.streams_opened(), 1u);
}

TEST_F(EventStreamTest, PartialEventWaitsForTheChunkThatCompletesIt) {
  const auto a = add_known_row("a", "ja", "uploaded");
  const auto b = add_known_row("b", "jb", "uploaded");
  const auto c = add_known_row("c", "jc", "uploaded");
  start();
  wait_connected();

  const std::string second = event("jb", "calculating");
  // The first 20 bytes of the jb event end mid-line, so ja is applied while jb waits for the rest.
  hub_.push_events(event("ja", "calculating") + second.substr(0, 20));
  wait_status(a, "calculating");
  // The partial event is not applied yet.
  EXPECT_EQ(status_of(b), "uploaded");
  hub_.push_events(second.substr(20));
  wait_status(b, "calculating");

  // Three events in one chunk are applied in their order.
  hub_.push_events(event("jc", "calculating") + event("jc", "calculated") + event("jc", "filled"));
  // The row changes before its log line is written; wait for the line.
  ASSERT_TRUE(log_.wait_for_line("INFO job jc: calculated -> submitted_lims"));
  // Collected in log order to show that the three events were applied in sequence; filled here
  // leads to submitted_lims.
  std::vector<std::string> changes_of_c;
  for (const auto& line : log_.lines()) {
    if (line.starts_with("INFO job jc:")) changes_of_c.push_back(line);
  }
  EXPECT_EQ(changes_of_c, (std::vector<std::string>{
                              "INFO job jc: uploaded -> calculating",
                              "INFO job jc: calculating -> calculated",
                              "INFO job jc: calculated -> submitted_lims",
                          }));
}

TEST_F(EventStreamTest, CharacterSplitBetweenChunksIsDecodedWhole) {
  const auto a = add_known_row("a", "ja", "uploaded");
  const auto b = add_known_row("b", "jb", "uploaded");
  start();
  wait_connected();
  const std::string text =
      "data: {\"jobId\":\"jb\",\"status\":\"calculated\",\"job\":{\"status\":\"calculated\","
      "\"sampleName\":\"Pr\xC3\xBC" "fung \xFF\"}}\n\n";
  const std::size_t cut = text.find('\xBC');  // between the two bytes of the u-umlaut
  // The chunk ends after the first byte of a two-byte character, so decoding must wait for the
  // second byte instead of replacing the first.
  hub_.push_events(event("ja", "calculating") + text.substr(0, cut));
  wait_status(a, "calculating");
  hub_.push_events(text.substr(cut));
  wait_status(b, "calculated");
  // The invalid byte becomes U+FFFD; the split character stays whole.
  EXPECT_EQ(row(b).sample_name, "Pr\xC3\xBC" "fung \xEF\xBF\xBD");
}

TEST_F(EventStreamTest, CarriageReturnPairsDoNotEndAnEvent) {
  const auto a = add_known_row("a", "ja", "calculating");
  start();
  wait_connected();
  // Unlike the j8 case's \r\n\n, this text is expected not to end an event, so failed is not
  // applied.
  hub_.push_events(fmt::format("data: {}\r\n\r\n", event_json("ja", "failed")));
  // The hub ends the stream: the partial event goes with the attempt.
  hub_.close_streams();
  wait_connected(2);
  // On the new connection, barrier shows that the stream works and the row stayed calculating,
  // with no notice or warning.
  barrier();
  EXPECT_EQ(status_of(a), "calculating");
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_EQ(log_.count_starting_with("WARN "), 0u);
}

// ------------------------------------------------------------------ endings

TEST_F(EventStreamTest, RefusedStreamIsLoggedAtEveryAttempt) {
  // Every events request gets 401; the warning must appear at least three times, once per attempt.
  hub_.script(kEventsRoute, {HubReply::status_only(401)});
  start();
  ASSERT_TRUE(log_.wait_for_line("WARN event stream: events HTTP 401", 3));
  EXPECT_GE(hub_.count(kEventsRoute), 3u);
  EXPECT_EQ(log_.count(kConnected), 0u);
}

TEST_F(EventStreamTest, HubEndingTheBodyReconnectsQuietly) {
  // A 200 with an empty body ends at once; each end is followed by a quiet reconnect.
  hub_.script(kEventsRoute, {HubReply::json(200, "")});
  start();
  ASSERT_TRUE(log_.wait_for_line(kConnected, 3));
  EXPECT_EQ(log_.count_starting_with("WARN "), 0u);
}

TEST_F(EventStreamTest, CutConnectionIsAFailureAndReconnects) {
  start();
  wait_connected();
  // Cutting the connection, unlike close_streams, is expected to produce exactly one warning.
  hub_.drop_streams();
  wait_connected(2);
  std::vector<std::string> warnings;
  for (const auto& line : log_.lines()) {
    if (line.starts_with("WARN ")) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WARN event stream: ")) << warnings[0];
}

TEST_F(EventStreamTest, EventTextIsBoundedToOneMebibyte) {
  const auto big = add_known_row("big", "jbig", "uploaded");
  start();
  wait_connected();
  // A large event that ends in time is read.
  const std::string name(900'000, 'n');
  hub_.push_events(fmt::format(
      "data: {{\"jobId\":\"jbig\",\"status\":\"calculated\",\"job\":{{\"status\":\"calculated\","
      "\"sampleName\":\"{}\"}}}}\n\n",
      name));
  // The 900,000-byte name plus the JSON stays under 1,048,576 bytes, so the event is applied.
  wait_status(big, "calculated");
  EXPECT_EQ(row(big).sample_name, name);

  // One that never ends is given up at the bound.
  const std::string piece(256 * 1024, 'x');
  // Opens a data line and sends 5 × 256 KiB = 1,310,720 bytes with no line end, past the
  // 1,048,576-byte bound.
  hub_.push_events("data: ");
  for (int i = 0; i < 5; ++i) hub_.push_events(piece);
  ASSERT_TRUE(log_.wait_for_line(
      "WARN event stream: event buffer exceeded 1048576 bytes without an event end"));
  // The worker drops that connection and reconnects, and barrier shows the new stream is read.
  wait_connected(2);
  barrier();
}

// The bound holds inside one batch too: an event larger than it whose end
// arrives together with it is given up, never applied.
TEST_F(EventStreamTest, AnEventLargerThanTheBoundIsNotAppliedWhenItArrivesWhole) {
  const auto big = add_known_row("big", "jbig", "uploaded");
  start();
  wait_connected();
  // 1,500,000 bytes exceed the bound even though the closing \n\n arrives in the same push.
  const std::string name(1'500'000, 'n');
  hub_.push_events(fmt::format(
      "data: {{\"jobId\":\"jbig\",\"status\":\"calculated\",\"job\":{{\"status\":\"calculated\","
      "\"sampleName\":\"{}\"}}}}\n\n",
      name));
  ASSERT_TRUE(log_.wait_for_line(
      "WARN event stream: event buffer exceeded 1048576 bytes without an event end"));
  wait_connected(2);
  barrier();
  EXPECT_EQ(status_of(big), "uploaded");
  // Neither the status nor the sample name was applied.
  EXPECT_EQ(row(big).sample_name, std::nullopt);
}

TEST_F(EventStreamTest, SettingsAndTokenFailuresAreLogged) {
  CredentialError error;
  error.kind = CredentialError::Kind::PlatformFailure;
  error.detail = "keyring locked";
  // Every credential read fails; the worker logs the error on each attempt and never calls the
  // hub.
  credentials_.fail_reads(error);
  start();
  ASSERT_TRUE(log_.wait_for_line("WARN event stream: Platform secure storage failure: keyring locked", 2));
  EXPECT_EQ(hub_.count(kEventsRoute), 0u);
  // Stopped so the next start reads the broken config afresh.
  stop();

  write_file("home/.config/com.quessel.nimbrel/config.json", "{not json");
  // load_config gives the exact text the worker is expected to log.
  auto unreadable = load_config(*app_);
  ASSERT_FALSE(unreadable);
  start();
  ASSERT_TRUE(log_.wait_for_line(fmt::format("WARN event stream: {}", unreadable.error()), 2));
}

TEST_F(EventStreamTest, NoTokenWaitsQuietly) {
  ASSERT_TRUE(delete_token(*app_));
  start();
  // Every attempt reads the token afresh, and finds none.
  ASSERT_TRUE(eventually([&] { return credentials_.reads() >= 3; }));
  EXPECT_EQ(hub_.requests().size(), 0u);
  // No token means no request and no log line, only repeated credential reads.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EventStreamTest, TrailingSlashesOfTheHubUrlAreDropped) {
  configure(hub_.url() + "///");
  add_known_row("a", "ja", "calculating");
  hub_.set_job_state("ja", R"({"status":"calculating"})");
  start();
  wait_connected();
  std::vector<std::string> targets;
  for (const auto& request : hub_.requests()) targets.push_back(request.target);
  // The reconcile request comes before the events request, and neither path carries the extra
  // slashes.
  EXPECT_EQ(targets, (std::vector<std::string>{"/jobs/ja", "/events"}));
  for (const auto& request : hub_.requests()) {
    // Each request carries the stored token as a bearer header.
    EXPECT_EQ(request.header("Authorization"), fmt::format("Bearer {}", testing::kToken));
  }
}

TEST_F(EventStreamTest, StreamOverHttps) {
  FakeHub::Options options;
  options.https = true;
  FakeHub secure(options);
  // The app trusts this hub's own CA file.
  app_->set_test_ca_file(secure.ca_file());
  configure(secure.url());
  const auto a = add_row("a", "ja", "uploaded");
  // received on the hub matches the local uploaded, so reconciliation leaves the row alone.
  secure.set_job_state("ja", R"({"status":"received"})");
  start();
  ASSERT_TRUE(log_.wait_for_line(kConnected));
  ASSERT_TRUE(secure.wait_for_streams(1));
  secure.push_events(event("ja", "calculated"));
  wait_status(a, "calculated");
  // Stopped here so the worker ends before secure, a local, is destroyed; TearDown would run too
  // late.
  stop();
}

// ------------------------------------------------------------------ reconciliation

TEST_F(EventStreamTest, ReconcilesBeforeConnectingAndOnEveryTick) {
  const auto a = add_known_row("a", "ja", "calculating");
  hub_.set_job_state("ja", R"({"status":"calculating"})");
  auto timing = fast_timing();
  // A 150 ms interval makes ticks come quickly.
  timing.reconcile_interval = 150ms;
  start(timing);
  wait_connected();
  const auto requests = hub_.requests();
  ASSERT_GE(requests.size(), 2u);
  // Reconciliation runs before connecting: the job lookup comes first and the events stream
  // second.
  EXPECT_EQ(requests[0].route, kJobsRoute);
  EXPECT_EQ(requests[1].route, kEventsRoute);

  // Three job requests mean at least two ticks after connecting.
  ASSERT_TRUE(hub_.wait_for_requests(kJobsRoute, 3));
  // The hub now reports filled, and a tick must pick that up with no event pushed.
  hub_.set_job_state("ja", R"({"status":"filled","sampleName":"S-1"})");
  wait_status(a, "submitted_lims");
  // The notification follows the row's change.
  EXPECT_TRUE(eventually([&] { return notifier_.shown().size() == 1; }));
  // All of it over the one connection.
  EXPECT_EQ(hub_.streams_opened(), 1u);
  EXPECT_GE(log_.count("DEBUG reconcile: 1 in-flight job(s)"), 3u);
}

TEST_F(EventStreamTest, UnknownJobFoundOnConnectIsFailedQuietly) {
  // Uses add_row rather than add_known_row, so the hub has no state for ja.
  const auto a = add_row("a", "ja", "calculating");
  start();
  wait_connected();
  // Connect-time reconciliation fails the row with INTERNAL and logs once, with no notification.
  EXPECT_EQ(status_of(a), "failed");
  EXPECT_EQ(row(a).error_code, "INTERNAL");
  EXPECT_EQ(log_.count("WARN reconcile: job ja unknown to the hub, marking failed"), 1u);
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_GE(changes(), 1u);
}

// ------------------------------------------------------------------ signal

TEST_F(EventStreamTest, TwoSignalsWhileConnectedReconnectOnce) {
  add_row("a", "ja", "calculating");
  HubReply held = HubReply::json(200, R"({"status":"calculating"})");
  held.stall = true;
  const HubReply quick = HubReply::json(200, R"({"status":"calculating"})");
  // Connect-time reconciliation answers at once; the first tick's is held.
  hub_.script(kJobsRoute, {quick, held, quick});
  auto timing = fast_timing();
  timing.reconcile_interval = 100ms;
  start(timing);
  wait_connected();
  // The second job request, the first tick, is now stalled while the stream stays connected.
  ASSERT_TRUE(hub_.wait_for_requests(kJobsRoute, 2));
  // Both signals arrive while the worker is stuck in that tick.
  request_reconnect(*app_);
  request_reconnect(*app_);
  hub_.release_stalls();

  wait_connected(2);
  barrier();
  barrier();
  // The two signals cause one reconnect: a single settings-changed line and two streams in total.
  EXPECT_EQ(log_.count(kSettingsChanged), 1u);
  EXPECT_EQ(hub_.streams_opened(), 2u);
}

TEST_F(EventStreamTest, SignalWhileConnectingIsTakenAtTheFirstWait) {
  add_row("a", "ja", "calculating");
  HubReply held = HubReply::json(200, R"({"status":"calculating"})");
  held.stall = true;
  hub_.script(kJobsRoute, {held, HubReply::json(200, R"({"status":"calculating"})")});
  start();
  // The connect-time job request is stalled, so the signal arrives before any stream opens.
  ASSERT_TRUE(hub_.wait_for_requests(kJobsRoute, 1));
  request_reconnect(*app_);
  hub_.release_stalls();
  // It connects with the settings it read, then reconnects at once.
  wait_connected(2);
  barrier();
  EXPECT_EQ(log_.count(kSettingsChanged), 1u);
  EXPECT_EQ(hub_.streams_opened(), 2u);
}

TEST_F(EventStreamTest, SignalDuringThePauseCausesNoExtraReconnect) {
  // The first events request fails with 503 and the second opens a stream.
  hub_.script(kEventsRoute, {HubReply::status_only(503), HubReply::stream()});
  auto timing = fast_timing();
  // A one-second pause leaves time to signal during it.
  timing.pause = 1s;
  start(timing);
  ASSERT_TRUE(log_.wait_for_line("WARN event stream: events HTTP 503"));
  request_reconnect(*app_);
  request_reconnect(*app_);
  wait_connected();
  barrier();
  barrier();
  // The signals sent during the pause add no reconnect beyond the one already due, so there is no
  // settings-changed line and only one stream.
  EXPECT_EQ(log_.count(kSettingsChanged), 0u);
  EXPECT_EQ(hub_.streams_opened(), 1u);
}

TEST(RequestReconnect, WithoutARegisteredSignalDoesNothing) {
  testing::RecordingSink sink;
  App app(AppPaths{}, sink, PlatformServices{});
  // With no signal registered, the call changes nothing and registers none.
  request_reconnect(app);
  EXPECT_EQ(app.reconnect_signal(), nullptr);

  auto signal = std::make_shared<ReconnectSignal>();
  app.set_reconnect_signal(signal);
  request_reconnect(app);
  request_reconnect(app);
  // Each call raises both counters by one.
  EXPECT_EQ(signal->counter(), 2u);
  EXPECT_EQ(signal->change_number(), 2u);
}

TEST_F(EventStreamTest, StopEndsTheWorkerWhileItWaitsForTheHub) {
  // stalled() never answers, so only the stop request can end the worker.
  hub_.script(kEventsRoute, {HubReply::stalled()});
  start();
  ASSERT_TRUE(hub_.wait_for_requests(kEventsRoute, 1));
  stop();
  EXPECT_FALSE(worker_.joinable());
  // The worker never connected before it was stopped.
  EXPECT_EQ(log_.count(kConnected), 0u);
  hub_.release_stalls();
}

}  // namespace
}  // namespace nimbrel
