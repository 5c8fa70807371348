/*
 * Checks how a hub job update is written into the files table and what the user is told about it.
 * map_hub_status and failure_message are checked as plain lookup tables. apply_job_update is then
 * driven against the fixture's database. Each ApplyJobUpdateTest case seeds rows with add_row
 * under its own job ids and applies one or more updates. It then inspects the stored row, the
 * recorded notifications, the files-changed count and the events log lines. Expected texts and
 * statuses are literal, so a change to wording or mapping means editing these tables.
 */
#include "events/job_update.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/notification_text.h"
#include "events_fixture.h"
#include "hub/records.h"

namespace nimbrel {
namespace {

using testing::EventsTest;
using testing::Shown;

// A parse error is a nonfatal failure. A default Job is returned so the test still runs and also
// fails on its own checks.
Job job_from(std::string_view json) {
  auto job = read_job(json);
  EXPECT_TRUE(job) << json << ": " << (job ? "" : job.error());
  return job ? *job : Job{};
}

// ------------------------------------------------------------------ mapping

TEST(MapHubStatus, RenamesFourStatusesAndKeepsEveryOtherText) {
  // Only the first four hub names are renamed, and the match is exact. A capitalised name, a
  // trailing space, the empty string or a name that is already a file status all pass through
  // unchanged.
  const struct {
    std::string_view hub;
    std::string_view file;
  } cases[] = {
      {"filled", "submitted_lims"},
      {"filling", "submitting_lims"},
      {"received", "uploaded"},
      {"skipped_lims", "done_no_lims"},
      {"calculating", "calculating"},
      {"calculated", "calculated"},
      {"failed", "failed"},
      {"duplicate", "duplicate"},
      {"", ""},
      {"Filled", "Filled"},  // exact, case-sensitive
      {"filled ", "filled "},
      {"submitted_lims", "submitted_lims"},
      {"something-new", "something-new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_hub_status(c.hub), c.file) << "hub status \"" << c.hub << "\"";
  }
}

TEST(FailureMessage, EveryKnownCodeAndTheFallback) {
  // Lookup is by exact code. A lowercase code, an empty code, a missing code and codes outside
  // this table all get the generic message.
  const struct {
    std::optional<std::string> code;
    std::string_view message;
  } cases[] = {
      {"NO_TOKEN", "finish setup in Settings"},
      {"NO_HUB_URL", "finish setup in Settings"},
      {"FILE_GONE", "the file was moved or deleted before upload"},
      {"AUTH_FAILED", "authentication failed \u2014 check your token"},
      {"FILE_MISSING", "the uploaded file wasn't found on the server"},
      {"GCD_UNREADABLE", "couldn't read the file (corrupt or not a Shimadzu .gcd)"},
      {"UPLOAD_REJECTED", "the server rejected the upload"},
      {"CALC_UNAVAILABLE", "the calculation service is unavailable"},
      {"LIMS_UNAVAILABLE", "couldn't reach or sign in to the LIMS"},
      {"LIMS_COUNT_MISMATCH", "unexpected number of analytes for this template"},
      {"LIMS_ORDER_NOT_FOUND", "no matching order in the LIMS"},
      {"LIMS_UNKNOWN_TEMPLATE", "the test template isn't set up for automatic filling"},
      {"LIMS_TEMPLATE_CHANGED", "the LIMS template changed \u2014 filling was refused"},
      {"LIMS_UNMATCHED_FIELDS", "some fields didn't match the LIMS template"},
      {"LIMS_INVALID_SAMPLE_NAME", "the sample name is invalid for the LIMS"},
      {"LIMS_CONFIRM_NOT_ENABLED", "LIMS confirmation isn't supported"},
      // Codes the window knows but the notification does not, and others.
      {"UPLOAD_ERROR", "processing failed"},
      {"OFFLINE", "processing failed"},
      {"SERVER_BUSY", "processing failed"},
      {"ACCESS_DENIED", "processing failed"},
      {"INTERNAL", "processing failed"},
      {"LIMS_AMBIGUOUS_ORDER", "processing failed"},
      {"no_token", "processing failed"},
      {"", "processing failed"},
      {std::nullopt, "processing failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_message(c.code), c.message) << c.code.value_or("<none>");
  }
}

// ------------------------------------------------------------------ updates

class ApplyJobUpdateTest : public EventsTest {
 protected:
  void apply(std::string_view job_id, std::string_view status,
             std::optional<std::string_view> job_json) {
    // When job_json is absent, job stays empty. That is the "news without a job" case the later
    // tests rely on.
    std::optional<Job> job;
    if (job_json) job = job_from(*job_json);
    apply_job_update(*app_, job_id, status, job);
  }
};

// What the user is told, for every row of the notification table.
TEST_F(ApplyJobUpdateTest, NotificationTextsForEachEndState) {
  // The failed bodies read "<sample> — <message>". A missing name or missing job gives "A sample".
  // For controls, qcPassed false gives "QC FAILED" and a missing verdict counts as passed. The
  // type match is exact, so "Control" is treated as an ordinary sample. A filled job adds " ·
  // order N" whenever limsOrderId is present, even when it is negative.
  const struct {
    std::string_view name;
    std::string_view event_status;
    std::optional<std::string_view> job;  // none: the news carried no job
    std::string_view title;
    std::string_view body;
  } cases[] = {
      {"failed, code outside the table", "failed",
       R"({"status":"failed","sampleName":"S-12","errorCode":"LIMS_AMBIGUOUS_ORDER"})",
       "Nimbrel \u2014 Sample failed", "S-12 \u2014 processing failed"},
      {"failed, known code", "failed",
       R"({"status":"failed","sampleName":"S-12","errorCode":"GCD_UNREADABLE"})",
       "Nimbrel \u2014 Sample failed",
       "S-12 \u2014 couldn't read the file (corrupt or not a Shimadzu .gcd)"},
      {"failed, no name and no code", "failed", R"({"status":"failed"})",
       "Nimbrel \u2014 Sample failed", "A sample \u2014 processing failed"},
      {"failed, without a job", "failed", std::nullopt, "Nimbrel \u2014 Sample failed",
       "A sample \u2014 processing failed"},
      {"control failing QC", "skipped_lims",
       R"({"status":"skipped_lims","sampleName":"QC-1","type":"control","qcPassed":false})",
       "Nimbrel \u2014 QC FAILED", "QC-1"},
      {"control passing QC", "skipped_lims",
       R"({"status":"skipped_lims","sampleName":"QC-1","type":"control","qcPassed":true})",
       "Nimbrel \u2014 QC passed", "QC-1"},
      {"control without a verdict", "skipped_lims",
       R"({"status":"skipped_lims","sampleName":"QC-1","type":"control"})",
       "Nimbrel \u2014 QC passed", "QC-1"},
      {"type written with a capital", "skipped_lims",
       R"({"status":"skipped_lims","sampleName":"QC-1","type":"Control","qcPassed":false})",
       "Nimbrel \u2014 Calculated", "QC-1"},
      {"ordinary sample", "skipped_lims",
       R"({"status":"skipped_lims","sampleName":"S-7","type":"sample"})",
       "Nimbrel \u2014 Calculated", "S-7"},
      {"no type", "skipped_lims", R"({"status":"skipped_lims","sampleName":"S-7"})",
       "Nimbrel \u2014 Calculated", "S-7"},
      {"done without a job", "skipped_lims", std::nullopt, "Nimbrel \u2014 Calculated",
       "A sample"},
      {"filled with an order", "filled",
       R"({"status":"filled","sampleName":"S-12","limsOrderId":4711})",
       "Nimbrel \u2014 Submitted to LIMS", "S-12 \u00b7 order 4711"},
      {"filled with a negative order", "filled",
       R"({"status":"filled","sampleName":"S-12","limsOrderId":-3})",
       "Nimbrel \u2014 Submitted to LIMS", "S-12 \u00b7 order -3"},
      {"filled without an order", "filled", R"({"status":"filled","sampleName":"S-12"})",
       "Nimbrel \u2014 Submitted to LIMS", "S-12"},
      {"filled without a job", "filled", std::nullopt, "Nimbrel \u2014 Submitted to LIMS",
       "A sample"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new job id and row, starting from the non-final "calculated" status, so no
    // case is suppressed as a repeat of an earlier end state.
    const std::string job_id = fmt::format("job-{}", ++n);
    add_row(fmt::format("f{}", n), job_id, "calculated");
    // Counting from before makes the check exactly one new notification per case, whatever earlier
    // cases showed.
    const auto before = notifier_.shown().size();
    apply(job_id, c.event_status, c.job);
    const auto shown = notifier_.shown();
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back(), (Shown{std::string(c.title), std::string(c.body)}));
  }
}

TEST_F(ApplyJobUpdateTest, StatusesBeforeTheEndNotifyNothing) {
  // Example from the first case: the event says "filled" but the job says "filling". The row is
  // stored as submitting_lims, because the job's status is mapped instead of the event's.
  const struct {
    std::string_view event_status;
    std::optional<std::string_view> job;
    std::string_view stored;
  } cases[] = {
      // The job's own status wins over the event's.
      {"filled", R"({"status":"filling","sampleName":"S-1"})", "submitting_lims"},
      {"calculated", R"({"status":"calculated"})", "calculated"},
      {"received", std::nullopt, "uploaded"},
      {"weird", std::nullopt, "weird"},
      {"duplicate", R"({"status":"duplicate"})", "duplicate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event_status);
    const std::string job_id = fmt::format("job-{}", ++n);
    const auto sha = add_row(fmt::format("f{}", n), job_id, "calculating");
    apply(job_id, c.event_status, c.job);
    EXPECT_EQ(status_of(sha), c.stored);
  }
  EXPECT_TRUE(notifier_.shown().empty());
  // None of the five updates notifies, yet each one still sends exactly one files-changed event.
  EXPECT_EQ(changes(), std::size(cases));
}

TEST_F(ApplyJobUpdateTest, WritesEveryJobValueIntoTheRow) {
  const auto sha = add_row("a", "job-a", "uploaded");
  // The results object comes back with its keys sorted and 1.50 written as 1.5, so it is stored as
  // re-serialised JSON. The timestamps are stored exactly as sent, including the +02:00 offset.
  apply("job-a", "calculated",
        R"({"status":"calculated","sampleName":"S-12","type":"control",
            "results":{"b":1, "a":[1.50, 2]},"qcPassed":true,"limsOrderId":42,
            "batchName":"B-7.gcb","batchRow":-3,"vial":"1-A","injectionStartedAt":"2024-05-01T10:00:00Z",
            "injectionEndedAt":"2024-05-01T10:20:00+02:00","error":"slow","errorCode":"X_1"})");
  const FileRow r = row(sha);
  EXPECT_EQ(r.status, "calculated");
  EXPECT_EQ(r.sample_name, "S-12");
  EXPECT_EQ(r.sample_type, "control");
  EXPECT_EQ(r.qc_passed, true);
  EXPECT_EQ(r.lims_order_id, 42);
  EXPECT_EQ(r.batch_name, "B-7.gcb");
  EXPECT_EQ(r.batch_row, -3);
  EXPECT_EQ(r.vial, "1-A");
  EXPECT_EQ(r.injection_started_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r.injection_ended_at, "2024-05-01T10:20:00+02:00");
  EXPECT_EQ(r.error, "slow");
  EXPECT_EQ(r.error_code, "X_1");
  EXPECT_EQ(r.results, R"({"a":[1.5,2],"b":1})");
  EXPECT_EQ(changes(), 1u);
  // One log line per real status change, in the form "INFO job <id>: <old> -> <new>".
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO job job-a: uploaded -> calculated"});

  // A later job that no longer holds a value clears it.
  apply("job-a", "calculated", R"({"status":"calculated"})");
  const FileRow cleared = row(sha);
  EXPECT_EQ(cleared.sample_name, std::nullopt);
  EXPECT_EQ(cleared.qc_passed, std::nullopt);
  EXPECT_EQ(cleared.results, std::nullopt);
  EXPECT_EQ(cleared.batch_name, std::nullopt);
}

// Every row starts with batch "old-batch". With a job present, an in-progress status and no batch
// gives NULL. A finished or failed status with no batch gives "". A given batch is stored as is.
// Without a job, the stored name is left alone.
TEST_F(ApplyJobUpdateTest, BatchNameRuleFollowsTheMappedStatus) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> job;
    std::string_view event_status;
    std::optional<std::string> batch;
  } cases[] = {
      {"in progress, no batch", R"({"status":"calculated"})", "calculated", std::nullopt},
      {"finished, no batch", R"({"status":"filled"})", "filled", ""},
      {"failed, no batch", R"({"status":"failed"})", "failed", ""},
      {"finished with a batch", R"({"status":"skipped_lims","batchName":"B1"})", "skipped_lims",
       "B1"},
      // News without a job knows no batch: the stored name stays.
      {"no job, finished", std::nullopt, "skipped_lims", "old-batch"},
      {"no job, in progress", std::nullopt, "calculating", "old-batch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = fmt::format("job-{}", ++n);
    const auto sha = add_row(fmt::format("f{}", n), job_id, "uploaded", "old-batch");
    apply(job_id, c.event_status, c.job);
    EXPECT_EQ(row(sha).batch_name, c.batch);
  }
}

TEST_F(ApplyJobUpdateTest, NewsWithoutAJobKeepsTheStoredJobColumns) {
  const auto sha = add_row("a", "job-a", "uploaded");
  apply("job-a", "calculated",
        R"({"status":"calculated","sampleName":"S-12","type":"sample","results":[1],
            "limsOrderId":9,"vial":"3","errorCode":"W"})");

  apply("job-a", "skipped_lims", std::nullopt);
  // The row is re-read after the no-job "skipped_lims" update; only status and batch_name should
  // differ from what the calculated job stored.
  const FileRow r = row(sha);
  EXPECT_EQ(r.status, "done_no_lims");
  // After the in-progress update the batch was NULL. Finishing without a job turns it into "",
  // unlike the "old-batch" case above, where the existing name survives.
  EXPECT_EQ(r.batch_name, "");
  EXPECT_EQ(r.sample_name, "S-12");
  EXPECT_EQ(r.sample_type, "sample");
  EXPECT_EQ(r.results, "[1]");
  EXPECT_EQ(r.lims_order_id, 9);
  EXPECT_EQ(r.vial, "3");
  EXPECT_EQ(r.error_code, "W");
  EXPECT_EQ(log_.count("INFO job job-a: calculated -> done_no_lims"), 1u);
  // The body says "A sample" although the row holds S-12, because the notification text comes from
  // the job, not from the stored row.
  EXPECT_EQ(notifier_.shown(), (std::vector<Shown>{{"Nimbrel \u2014 Calculated", "A sample"}}));
}

TEST_F(ApplyJobUpdateTest, NewsWithoutAJobNeverWipesAStoredBatchName) {
  const auto sha = add_row("a", "job-a", "uploaded");
  apply("job-a", "calculated", R"({"status":"calculated","batchName":"B-7.gcb"})");

  apply("job-a", "calculating", std::nullopt);
  EXPECT_EQ(row(sha).batch_name, "B-7.gcb");
  apply("job-a", "filled", std::nullopt);
  EXPECT_EQ(status_of(sha), "submitted_lims");
  EXPECT_EQ(row(sha).batch_name, "B-7.gcb");

  // In progress without a stored batch the name stays NULL, so the job is
  // still followed once it finishes.
  const auto other = add_row("b", "job-b", "uploaded");
  apply("job-b", "calculating", std::nullopt);
  EXPECT_EQ(row(other).batch_name, std::nullopt);
}

TEST_F(ApplyJobUpdateTest, SameEndStateTwiceNotifiesAndLogsOnce) {
  const auto sha = add_row("a", "job-a", "calculating");
  const auto failed = R"({"status":"failed","sampleName":"S-12","errorCode":"CALC_UNAVAILABLE"})";
  apply("job-a", "failed", failed);
  // The repeat writes the same end state again. It neither notifies nor logs, but it still sends a
  // second files-changed event, which is why changes() is 2.
  apply("job-a", "failed", failed);
  EXPECT_EQ(status_of(sha), "failed");
  EXPECT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO job job-a: calculating -> failed"});
  EXPECT_EQ(changes(), 2u);

  // Moving from one end state to another announces the new one.
  apply("job-a", "filled", R"({"status":"filled","sampleName":"S-12"})");
  ASSERT_EQ(notifier_.shown().size(), 2u);
  EXPECT_EQ(notifier_.shown().back().title, "Nimbrel \u2014 Submitted to LIMS");
}

TEST_F(ApplyJobUpdateTest, RowsSharingAJobAreUpdatedTogetherWithOneNotification) {
  const auto first = add_row("a", "job-s", "calculated");
  const auto second = add_row("b", "job-s", "calculated");
  const auto other = add_row("c", "job-other", "calculated");
  // Every row holding job-s is updated, yet only one notification and one files-changed event
  // follow. Rows of other jobs are left as they were.
  apply("job-s", "filled", R"({"status":"filled","sampleName":"S-3","limsOrderId":5})");
  EXPECT_EQ(status_of(first), "submitted_lims");
  EXPECT_EQ(status_of(second), "submitted_lims");
  EXPECT_EQ(row(second).lims_order_id, 5);
  EXPECT_EQ(status_of(other), "calculated");
  EXPECT_EQ(notifier_.shown(),
            (std::vector<Shown>{{"Nimbrel \u2014 Submitted to LIMS", "S-3 \u00b7 order 5"}}));
  EXPECT_EQ(changes(), 1u);
}

TEST_F(ApplyJobUpdateTest, UnknownJobChangesNothingAndSaysNothing) {
  const auto sha = add_row("a", "job-a", "calculated");
  // Both forms of update, with and without a job, must leave an unknown job without any row
  // change, event, log line or notification.
  apply("job-gone", "failed", R"({"status":"failed"})");
  apply("job-gone", "failed", std::nullopt);
  EXPECT_EQ(status_of(sha), "calculated");
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(notifier_.shown().empty());
}

TEST_F(ApplyJobUpdateTest, UnchangedStatusStillTellsTheWindow) {
  const auto sha = add_row("a", "job-a", "uploaded");
  // "received" maps to "uploaded", which is the stored status, so nothing is logged but the window
  // is still told.
  apply("job-a", "received", std::nullopt);
  EXPECT_EQ(status_of(sha), "uploaded");
  EXPECT_EQ(changes(), 1u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ApplyJobUpdateTest, FailingNotifierIsIgnored) {
  // The notifier records the attempt even while failing, so shown() has one entry. The update
  // itself still completes.
  notifier_.fail(true);
  const auto sha = add_row("a", "job-a", "calculated");
  apply("job-a", "failed", R"({"status":"failed"})");
  EXPECT_EQ(status_of(sha), "failed");
  EXPECT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(changes(), 1u);
  // Only the status change is logged, not the failed notification.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO job job-a: calculated -> failed"});
}

TEST_F(ApplyJobUpdateTest, DatabaseErrorEndsTheUpdateSilently) {
  add_row("a", "job-a", "calculated");
  {
    auto guard = lock_db(*db_);
    ASSERT_TRUE(guard);
    // With the files table dropped, every query inside apply_job_update fails.
    guard->connection().exec("DROP TABLE files");
  }
  // No exception may escape here, and the update must stop before any event, log line or
  // notification.
  apply("job-a", "failed", R"({"status":"failed"})");
  apply("job-a", "failed", std::nullopt);
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(notifier_.shown().empty());
}

}  // namespace
}  // namespace nimbrel
