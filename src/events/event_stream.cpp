#include "events/event_stream.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/stop_wait.h"
#include "events/attempt_client.h"
#include "events/event_text.h"
#include "events/job_update.h"
#include "events/reconcile.h"
#include "hub/http.h"
#include "store/config.h"
#include "store/token_store.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = log::target::kEvents;

// Longest single wait while connecting; libcurl's connect limit and a
// wake-up (stop) end it sooner.
constexpr std::chrono::milliseconds kIdlePoll{60'000};

// How one connection attempt ended.
struct ReconnectNow {};
struct Pause {};
struct Failure {
  std::string text;
};
struct Stopped {};
using Ending = std::variant<ReconnectNow, Pause, Failure, Stopped>;

// What the stream request's callbacks leave for the loop, which reads it
// between polls on the same thread.
struct StreamState {
  CURL* easy = nullptr;
  std::string bytes;  // body bytes not decoded yet
  bool head_complete = false;
  bool location_seen = false;  // in the response whose headers are arriving
};

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  return collect_body(data, size, count, &static_cast<StreamState*>(user)->bytes);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Notes when the final response head is complete: the stream is "connected"
// at its head, long before any event may come. Interim (1xx) heads and
// redirects that libcurl goes on to follow do not count.
std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state->location_seen = false;
  } else if (line == "\r\n" || line == "\n") {
    const long status = response_status(state->easy);
    const bool interim = status < 200;
    const bool followed = status >= 300 && status <= 399 && state->location_seen;
    if (!interim && !followed) state->head_complete = true;
  } else if (starts_with_ignoring_case(line, "location:")) {
    state->location_seen = true;
  }
  return size * count;
}

class Attempt {
 public:
  Attempt(const App& app, ReconnectSignal& signal, std::uint64_t& seen, std::stop_token stop,
          const EventStreamTiming& timing, std::minstd_rand& rng)
      : app_(app), signal_(signal), seen_(seen), stop_(std::move(stop)), timing_(timing),
        rng_(rng) {}

  Ending run() {
    // A signal raised before this point has done its work: the settings
    // are read below anyway.
    seen_ = signal_.change_number();

    auto config = load_config(app_);
    if (!config) return Failure{config.error()};
    base_ = hub_base(config->hub_url);
    if (base_.empty()) return Pause{};
    auto token = get_token(app_);
    if (!token) return Failure{token.error()};
    if (!*token) return Pause{};
    token_ = std::move(**token);

    AttemptClient client(app_, signal_, stop_, timing_.request_timeout);
    if (!client) return Failure{transfer_error_text(CURLE_FAILED_INIT, "")};

    reconcile_jobs(app_, client, base_, token_);
    if (stop_.stop_requested()) return Stopped{};
    return stream(client);
  }

 private:
  Ending stream(AttemptClient& client) {
    CurlEasy easy;
    if (!easy) return Failure{transfer_error_text(CURLE_FAILED_INIT, "")};
    StreamState state;
    state.easy = easy.get();
    CurlSlist headers;
    const auto formed = [&]() -> std::expected<void, std::string> {
      if (auto tls = apply_tls(easy.get(), app_); !tls) return tls;
      if (auto url = set_request_url(easy.get(), base_ + "/events"); !url) return url;
      auto authorization = authorization_header(token_);
      if (!authorization) return std::unexpected(std::move(authorization.error()));
      if (!headers.append(*authorization)) {
        return std::unexpected(transfer_error_text(CURLE_OUT_OF_MEMORY, ""));
      }
      follow_redirects(easy.get());
      CURL* h = easy.get();
      CURLcode code = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      // A connect limit only: the body stays open for as long as the hub
      // likes, idle for hours if nothing happens.
      if (code == CURLE_OK) {
        code = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(timing_.connect_timeout.count()));
      }
      if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
      if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
      if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
      if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
      if (code != CURLE_OK) return std::unexpected(transfer_error_text(code, ""));
      return {};
    }();
    if (!formed) return Failure{formed.error()};

    AttemptClient::Member member(client, easy.get());
    if (member.error()) return Failure{*member.error()};

    // Until the response head: a signal raised meanwhile is taken at the
    // first wait after connecting.
    for (;;) {
      client.perform();
      if (state.head_complete) break;
      if (const auto done = client.finished(easy.get())) {
        if (response_status(easy.get()) == 0) return Failure{easy.error_text(*done)};
        break;
      }
      if (stop_.stop_requested()) return Stopped{};
      client.poll(kIdlePoll);
    }
    const long status = response_status(easy.get());
    if (status < 200 || status > 299) return Failure{fmt::format("events HTTP {}", status)};
    log::info(kTarget, "event stream connected");
    return connected(client, easy, state);
  }

  Ending connected(AttemptClient& client, const CurlEasy& easy, StreamState& state) {
    EventText text;
    const EventText::EventHandler on_event = [this](const SseEvent& event) {
      log::debug(kTarget, "sse: job {} status {}", event.job_id, event.status);
      apply_job_update(app_, event.job_id, event.status, event.job);
    };
    const auto interval = timing_.reconcile_interval;
    auto next_tick = Clock::now() + interval;

    for (;;) {
      if (stop_.stop_requested()) return Stopped{};
      client.perform();
      const auto done = client.finished(easy.get());
      const bool signal_ready = signal_.change_number() != seen_;
      const bool tick_ready = Clock::now() >= next_tick;
      const bool chunk_ready = !state.bytes.empty() || done.has_value();
      if (!signal_ready && !tick_ready && !chunk_ready) {
        client.poll(std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now()));
        continue;
      }

      // Ready sources are taken in rotation from a random start, so none of
      // them can starve the others.
      const unsigned first = static_cast<unsigned>(rng_() % 3);
      for (unsigned k = 0; k < 3; ++k) {
        const unsigned source = (first + k) % 3;
        if (source == 0 && signal_ready) {
          seen_ = signal_.change_number();
          log::info(kTarget, "event stream: connection settings changed, reconnecting");
          return ReconnectNow{};
        }
        if (source == 1 && tick_ready) {
          // Ticks that fell due while the loop was busy come back to back,
          // none is dropped.
          next_tick += interval;
          // The body is not read while reconciling: libcurl holds it back
          // and the hub's writes wait, exactly as when nobody reads.
          curl_easy_pause(easy.get(), CURLPAUSE_RECV);
          reconcile_jobs(app_, client, base_, token_);
          curl_easy_pause(easy.get(), CURLPAUSE_CONT);
          break;
        }
        if (source == 2 && chunk_ready) {
          if (!state.bytes.empty()) {
            auto fed = text.feed(state.bytes, on_event);
            state.bytes.clear();
            if (!fed) return Failure{std::move(fed.error())};
            break;
          }
          // The hub ended the body: connect again after the pause, quietly.
          if (*done == CURLE_OK) return Pause{};
          return Failure{easy.error_text(*done)};
        }
      }
    }
  }

  const App& app_;
  ReconnectSignal& signal_;
  std::uint64_t& seen_;
  std::stop_token stop_;
  const EventStreamTiming& timing_;
  std::minstd_rand& rng_;
  std::string base_;
  std::string token_;
};

}  // namespace

std::jthread spawn_event_stream(App& app, EventStreamTiming timing) {
  auto signal = std::make_shared<ReconnectSignal>();
  app.set_reconnect_signal(signal);
  return std::jthread([&app, signal = std::move(signal), timing](std::stop_token stop) {
    event_stream_loop(app, signal, std::move(stop), timing);
  });
}

void event_stream_loop(const App& app, std::shared_ptr<ReconnectSignal> signal,
                       std::stop_token stop, EventStreamTiming timing) {
  if (!signal) return;
  ReconnectSignal& reconnect = *signal;
  // A stop request wakes the poll of whichever attempt is running.
  std::stop_callback wake_on_stop(stop, [&reconnect] { reconnect.wake(); });
  std::minstd_rand rng(
      static_cast<std::minstd_rand::result_type>(Clock::now().time_since_epoch().count()));
  std::uint64_t seen = reconnect.change_number();

  while (!stop.stop_requested()) {
    Ending ending = Attempt(app, reconnect, seen, stop, timing, rng).run();
    if (std::holds_alternative<Stopped>(ending)) return;
    if (std::holds_alternative<ReconnectNow>(ending)) continue;
    if (const auto* failure = std::get_if<Failure>(&ending)) {
      log::warn(kTarget, "event stream: {}", failure->text);
    }
    // A plain wait: a signal raised now is answered by the next attempt,
    // which reads the settings anyway.
    if (!rest_for(stop, timing.pause)) return;
  }
}

}  // namespace nimbrel
