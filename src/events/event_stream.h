#pragma once
// The event stream: the worker that follows the hub's processing of
// uploaded files. It keeps one long-lived request open to "{hub}/events",
// hands every server-sent event to the job updater, reconciles the jobs in
// flight before every connection and every 300 seconds while connected,
// and reconnects after every failure, 3 seconds later, for the life of the
// process. The ReconnectSignal makes it drop the connection and reconnect
// at once with settings read afresh.
//
// The loop lives on its own worker thread (spawn_event_stream);
// request_reconnect is called from the commands' threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>

#include "events/reconnect_signal.h"

namespace nimbrel {

class App;

// The waits and time limits of the stream; tests shorten them.
struct EventStreamTiming {
  // Between an attempt that failed or ended and the next one.
  std::chrono::milliseconds pause{3000};
  // Reconciliation while connected: first 300 s after the stream opened.
  std::chrono::milliseconds reconcile_interval{300'000};
  // Connecting to the hub for the stream request (its body has no limit).
  std::chrono::milliseconds connect_timeout{30'000};
  // One whole reconciliation request.
  std::chrono::milliseconds request_timeout{60'000};
};

// Creates the ReconnectSignal, registers it on the App and starts the loop
// on a new thread, which the caller keeps (the shell for the life of the
// process; tests stop it with request_stop()).
std::jthread spawn_event_stream(App& app, EventStreamTiming timing = {});

// Connection attempts until `stop` is requested; each ends by reconnecting
// at once (a signal), by a pause (no hub URL or token, the hub ended the
// stream), or by a failure logged as "event stream: {}" and a pause.
void event_stream_loop(const App& app, std::shared_ptr<ReconnectSignal> signal,
                       std::stop_token stop, EventStreamTiming timing = {});

}  // namespace nimbrel
