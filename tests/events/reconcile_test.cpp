/*
 * Tests reconcile_jobs, which asks the hub about each row it treats as in flight and applies every
 * usable answer as a job update. Each test seeds rows through the EventsTest fixture's add_row and
 * scripts per-job replies on a FakeHub. It runs a pass through an AttemptClient built on the
 * fixture's reconnect signal and stop source. It then checks row status, notifications, log lines
 * and the hub's recorded requests. The cases cover finished rows, 404s, other answers, the reply
 * size cap, a vanished or stalled hub, and job ids shared by rows.
 */
#include "events/reconcile.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/attempt_client.h"
#include "events/reconnect_signal.h"
#include "hub/http.h"
#include "events_fixture.h"
#include "support/fake_hub.h"

namespace nimbrel {
namespace {

using testing::EventsTest;
using testing::FakeHub;
using testing::HubReply;
using testing::kJobsRoute;
using testing::Shown;

class ReconcileTest : public EventsTest {
 protected:
  // Builds a fresh client for every pass with a 10-second request limit. ASSERT_TRUE only returns
  // from this helper, so if a client fails to build, that pass is skipped and the calling test
  // carries on to its own checks.
  void reconcile(std::string_view base) {
    AttemptClient client(*app_, signal_, stop_.get_token(), std::chrono::seconds(10));
    ASSERT_TRUE(client);
    reconcile_jobs(*app_, client, base, testing::kToken);
  }
  // Aims at the fixture's hub. The overload taking a base lets a test point at a hub that no
  // longer exists.
  void reconcile() { reconcile(hub_.url()); }

  // Paths of the jobs-route requests as the hub recorded them, so a test can see the same job
  // asked about more than once.
  std::vector<std::string> asked_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : hub_.requests(kJobsRoute)) paths.push_back(request.path);
    return paths;
  }

  // Every reconcile() call without a base uses this hub's URL, and its default answer for an
  // unscripted job is a 404.
  FakeHub hub_;
  // Shared with each AttemptClient a test builds.
  ReconnectSignal signal_;
  // No test requests a stop, so the token handed to each client stays unset.
  std::stop_source stop_;
};

// None of these rows is asked about: done_no_lims with an empty batch name, failed, duplicate,
// submitted_lims with a batch, and a file that is only queued with no job. A NULL batch would
// behave differently, as the 404 test below shows. The expected results are no request, not even
// the debug count line, and no row change.
TEST_F(ReconcileTest, NothingInFlightSendsNothingAndLogsNothing) {
  add_row("a", "job-done", "done_no_lims", "");
  add_row("b", "job-failed", "failed");
  add_row("c", "job-dup", "duplicate");
  add_row("d", "job-sub", "submitted_lims", "B1");
  insert_file(*db_, "sha-e", "/watched/e", "e", "queued");
  reconcile();
  EXPECT_EQ(hub_.count(kJobsRoute), 0u);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ReconcileTest, AnswersAreAppliedAsEvents) {
  const auto a = add_row("a", "job-a", "calculating");
  const auto b = add_row("b", "job-b", "submitted_lims");  // batch name still NULL
  hub_.set_job_state("job-a", R"({"status":"filled","sampleName":"S-12","limsOrderId":4711})");
  hub_.set_job_state("job-b", R"({"status":"filled","sampleName":"S-13","batchName":"B2"})");
  reconcile();

  EXPECT_EQ(status_of(a), "submitted_lims");
  // job-a's reply carries no batchName, so its batch stays empty even though its status moved.
  EXPECT_EQ(row(a).batch_name, "");
  EXPECT_EQ(row(b).batch_name, "B2");
  // Only the row whose status changed is announced.
  EXPECT_EQ(notifier_.shown(), (std::vector<Shown>{{"Nimbrel \u2014 Submitted to LIMS",
                                                     "S-12 \u00b7 order 4711"}}));
  // The debug line counts both rows. Only job-a's status change is logged at INFO; b's batch-only
  // change adds no line.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "DEBUG reconcile: 2 in-flight job(s)",
                              "INFO job job-a: calculating -> submitted_lims",
                          }));
  // Both rows are finished with a batch name now: nothing is asked again.
  hub_.clear_requests();
  // A second pass over the same rows.
  reconcile();
  EXPECT_EQ(hub_.count(kJobsRoute), 0u);
}

// The id holds a slash, a space and a question mark. The expected target shows each one
// percent-encoded, so the id cannot split the path or start a query. The bearer header must be
// sent exactly once.
TEST_F(ReconcileTest, RequestCarriesTheTokenAndTheIdAsOneSegment) {
  add_row("a", "job/1 ?x", "uploaded");
  reconcile(hub_.url());
  const auto requests = hub_.requests(kJobsRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/jobs/job%2F1%20%3Fx");
  EXPECT_EQ(requests[0].header("Authorization"), fmt::format("Bearer {}", testing::kToken));
  EXPECT_EQ(requests[0].header_count("Authorization"), 1u);
}

TEST_F(ReconcileTest, UnknownJobIsFailedWithoutNotification) {
  const auto a = add_row("a", "job-gone", "calculating");
  const auto dup = add_row("b", "job-gone", "duplicate");
  // Both rows share job-gone, but only the calculating row is failed. The duplicate is not
  // touched, no notification is shown, and one change and one WARN are counted.
  reconcile();  // the hub knows no job: 404

  const FileRow r = row(a);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error_code, "INTERNAL");
  EXPECT_EQ(r.error,
            "Not found on the hub \u2014 it may have been removed, or uploaded with a different "
            "token.");
  EXPECT_EQ(status_of(dup), "duplicate");
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(log_.count("WARN reconcile: job job-gone unknown to the hub, marking failed"), 1u);
}

// A done_no_lims row with a NULL batch is still asked about. Each 404 logs the "marking failed"
// warning and counts a change, yet the status stays done_no_lims with no error code. So every pass
// asks again: two passes give two requests.
TEST_F(ReconcileTest, FinishedRowWithoutBatchStaysInFlightAfterA404) {
  const auto a = add_row("a", "job-old", "done_no_lims");  // batch name NULL
  reconcile();
  reconcile();
  EXPECT_EQ(status_of(a), "done_no_lims");
  EXPECT_EQ(row(a).error_code, std::nullopt);
  EXPECT_EQ(log_.count("WARN reconcile: job job-old unknown to the hub, marking failed"), 2u);
  EXPECT_EQ(changes(), 2u);
  EXPECT_EQ(hub_.count(kJobsRoute), 2u);
}

// Every answer but a 2xx with a Job and a 404 leaves the job alone, and the
// next job is still asked about.
TEST_F(ReconcileTest, OtherAnswersAreSkippedSilently) {
  const struct {
    std::string_view name;
    HubReply reply;
  } cases[] = {
      {"401", HubReply::status_only(401)},
      {"403", HubReply::status_only(403)},
      {"500", HubReply::json(500, R"({"status":"failed"})")},
      {"empty 200", HubReply::json(200, "")},
      {"not a job", HubReply::json(200, R"({"Status":"failed"})")},
      {"trailing text", HubReply::json(200, R"({"status":"failed"} x)")},
      {"redirect without a target", HubReply::status_only(302)},
  };
  // This row answers normally and is checked after each case, showing that the pass still reached
  // a healthy job past the bad answer.
  const auto last = add_row("z", "job-z", "calculating");
  hub_.set_job_state("job-z", R"({"status":"calculated"})");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh job id and row. Rows from earlier cases stay calculating and are
    // asked again in every later pass.
    const std::string job_id = fmt::format("job-{}", ++n);
    const auto sha = add_row(fmt::format("f{}", n), job_id, "calculating");
    hub_.set_job(job_id, c.reply);
    reconcile();
    EXPECT_EQ(status_of(sha), "calculating");
    EXPECT_EQ(row(sha).error_code, std::nullopt);
    EXPECT_EQ(status_of(last), "calculated");
    // Unlike a 404, none of these answers logs a warning.
    EXPECT_EQ(log_.count_starting_with("WARN "), 0u);
  }
  EXPECT_TRUE(notifier_.shown().empty());
}

// A job reply past the cap on hub replies, or without end, is a body that
// cannot be read: that job is skipped and the next one asked. No time limit
// is in reach, so only the size can end the endless one.
TEST_F(ReconcileTest, AJobReplyPastTheCapIsSkipped) {
  // The same members pad each reply to its size, so the cases differ only in byte count or in
  // having no end.
  const std::string members = R"("status":"calculated")";
  const struct {
    std::string name;
    HubReply reply;
    std::string status;
  } cases[] = {
      {"exactly the cap", HubReply::json(200, testing::json_object_of_size(members, kMaxReplyBody)),
       "calculated"},
      {"one byte more",
       HubReply::json(200, testing::json_object_of_size(members, kMaxReplyBody + 1)),
       "calculating"},
      {"without end",
       HubReply::endless(200, testing::json_object_without_end(members), std::string(65536, 'a')),
       "calculating"},
  };
  std::vector<std::string> shas;
  int n = 0;
  for (const auto& c : cases) {
    const std::string job_id = fmt::format("job-{}", ++n);
    shas.push_back(add_row(fmt::format("f{}", n), job_id, "calculating"));
    hub_.set_job(job_id, c.reply);
  }
  const auto last = add_row("z", "job-z", "calculating");
  hub_.set_job_state("job-z", R"({"status":"calculated"})");

  // With an hour-long limit, only the size cap can end the endless reply within this single pass.
  AttemptClient client(*app_, signal_, stop_.get_token(), std::chrono::hours(1));
  reconcile_jobs(*app_, client, hub_.url(), testing::kToken);

  // Exactly kMaxReplyBody bytes is read and applied. One byte more, or the endless body, leaves
  // the row calculating.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(status_of(shas[i]), cases[i].status) << cases[i].name;
  }
  EXPECT_EQ(status_of(last), "calculated");
  // Each case row plus job-z is asked about once: a skipped reply is not retried in the same pass.
  EXPECT_EQ(hub_.count(kJobsRoute), std::size(cases) + 1);
}

// An answer other than 2xx is judged by its status alone; its body, however
// long, is not waited for (no request limit is in reach here).
TEST_F(ReconcileTest, AnswersOtherThan2xxDoNotWaitForTheirBody) {
  // A 16 KiB chunk that the endless replies repeat after their empty start.
  const std::string filler(16 * 1024, 'x');
  const auto gone = add_row("a", "job-gone", "calculating");
  // The 404 still fails the row even though its body never ends.
  hub_.set_job("job-gone", HubReply::endless(404, "", filler));
  const auto busy = add_row("b", "job-busy", "calculating");
  // The 503 leaves the row alone.
  hub_.set_job("job-busy", HubReply::endless(503, "", filler));
  const auto last = add_row("z", "job-z", "calculating");
  hub_.set_job_state("job-z", R"({"status":"calculated"})");

  // The hour-long limit means the pass can only finish because these bodies are not read.
  AttemptClient client(*app_, signal_, stop_.get_token(), std::chrono::hours(1));
  reconcile_jobs(*app_, client, hub_.url(), testing::kToken);

  EXPECT_EQ(status_of(gone), "failed");
  EXPECT_EQ(row(gone).error_code, "INTERNAL");
  EXPECT_EQ(status_of(busy), "calculating");
  EXPECT_EQ(status_of(last), "calculated");
}

TEST_F(ReconcileTest, UnreachableHubSkipsEveryJob) {
  add_row("a", "job-a", "calculating");
  add_row("b", "job-b", "calculating");
  std::string gone_url;
  {
    // This hub is destroyed at the end of the block, so gone_url names an address nothing serves.
    FakeHub gone;
    gone_url = gone.url();
  }
  // A hub that stopped: every request fails to connect.
  reconcile(gone_url);
  EXPECT_EQ(changes(), 0u);
  // Only the debug count is logged; the failed connections add no warning and change no row.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"DEBUG reconcile: 2 in-flight job(s)"});
}

TEST_F(ReconcileTest, ShortRequestLimitSkipsAStalledJob) {
  const auto a = add_row("a", "job-a", "calculating");
  const auto b = add_row("b", "job-b", "calculating");
  hub_.set_job("job-a", HubReply::stalled());
  hub_.set_job_state("job-b", R"({"status":"calculated"})");
  // The 200 ms limit cuts off job-a's held request, which stays calculating, and the pass still
  // reaches job-b.
  AttemptClient client(*app_, signal_, stop_.get_token(), std::chrono::milliseconds(200));
  reconcile_jobs(*app_, client, hub_.url(), testing::kToken);
  EXPECT_EQ(status_of(a), "calculating");
  EXPECT_EQ(status_of(b), "calculated");
  // Lets the held reply go before the test ends.
  hub_.release_stalls();
}

// Requests go out per row, not per distinct job id: two rows sharing job-s give two identical
// asks.
TEST_F(ReconcileTest, JobSharedByTwoRowsIsAskedTwice) {
  add_row("a", "job-s", "calculating");
  add_row("b", "job-s", "calculating");
  hub_.set_job_state("job-s", R"({"status":"calculating"})");
  reconcile();
  EXPECT_EQ(asked_paths(), (std::vector<std::string>{"/jobs/job-s", "/jobs/job-s"}));
}

}  // namespace
}  // namespace nimbrel
