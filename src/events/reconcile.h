#pragma once
// Job reconciliation: the event stream only tells about changes made while
// it is connected, so at every connection attempt, and every 300 seconds
// while connected, the hub is asked directly about every job still in
// flight, and each answer is applied as if it had come as an event. A job
// the hub no longer knows (404) is marked failed so it stops being followed.
// Runs inside the event stream's worker thread, blocking it meanwhile.

#include <string_view>

namespace nimbrel {

class App;
class AttemptClient;

inline constexpr std::string_view kUnknownJobError =
    "Not found on the hub \u2014 it may have been removed, or uploaded with a different token.";
inline constexpr std::string_view kUnknownJobCode = "INTERNAL";

// Asks "{hub_base}/jobs/{id}" for every in-flight row's job id, one request
// at a time on the attempt's client. Reports nothing back: every failure but
// a 404 is silent and the job is asked about again next time.
void reconcile_jobs(const App& app, AttemptClient& client, std::string_view hub_base,
                    std::string_view token);

}  // namespace nimbrel
