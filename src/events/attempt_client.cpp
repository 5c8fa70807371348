#include "events/attempt_client.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "core/app.h"
#include "events/reconnect_signal.h"

namespace nimbrel {
namespace {

// How long one poll may last when nothing else bounds it; libcurl's own
// timers (connect and request limits) end it sooner when they are due.
constexpr std::chrono::milliseconds kIdlePoll{60'000};

struct RequestState {
  CURL* easy = nullptr;
  ReplyBody body;
};

// A 2xx body is read up to the cap on hub replies; a longer one ends the
// transfer with an error, so the reply counts as unreadable. Any other
// answer is judged by its status alone: the transfer ends at the first byte
// of its body, however long or slow that body would be.
std::size_t collect_success_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  const long status = response_status(state->easy);
  if (status < 200 || status > 299) return 0;
  return collect_reply_body(data, size, count, &state->body);
}

std::string setopt_text(CURLcode code) { return transfer_error_text(code, ""); }

}  // namespace

AttemptClient::AttemptClient(const App& app, ReconnectSignal& signal, std::stop_token stop,
                             std::chrono::milliseconds request_timeout)
    : app_(app), signal_(signal), stop_(std::move(stop)), request_timeout_(request_timeout) {
  if (multi_) signal_.attach(multi_.get());
}

AttemptClient::~AttemptClient() {
  // Before the multi handle goes: no wake-up may reach a freed handle.
  signal_.detach();
}

AttemptClient::Member::Member(AttemptClient& client, CURL* easy) : client_(client), easy_(easy) {
  if (CURLMcode code = curl_multi_add_handle(client_.multi_.get(), easy_); code != CURLM_OK) {
    error_ = std::string(curl_multi_strerror(code));
  }
}

AttemptClient::Member::~Member() {
  if (!error_) curl_multi_remove_handle(client_.multi_.get(), easy_);
  client_.finished_.erase(easy_);
}

void AttemptClient::perform() {
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) finished_[message->easy_handle] = message->data.result;
  }
}

std::optional<CURLcode> AttemptClient::finished(CURL* easy) const {
  const auto it = finished_.find(easy);
  if (it == finished_.end()) return std::nullopt;
  return it->second;
}

void AttemptClient::poll(std::chrono::milliseconds timeout) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
  int ready = 0;
  curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(ms), &ready);
}

std::expected<AttemptClient::Reply, std::string> AttemptClient::get(const std::string& url,
                                                                    std::string_view token) {
  CurlEasy easy;
  if (!easy) return std::unexpected(setopt_text(CURLE_FAILED_INIT));
  RequestState state;
  state.easy = easy.get();
  CurlSlist headers;

  const auto formed = [&]() -> std::expected<void, std::string> {
    if (auto tls = apply_tls(easy.get(), app_); !tls) return tls;
    if (auto target = set_request_url(easy.get(), url); !target) return target;
    auto authorization = authorization_header(token);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    if (!headers.append(*authorization)) return std::unexpected(setopt_text(CURLE_OUT_OF_MEMORY));
    follow_redirects(easy.get());
    CURLcode code = curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                              static_cast<long>(request_timeout_.count()));
    }
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect_success_body);
    }
    if (code == CURLE_OK) code = curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &state);
    if (code != CURLE_OK) return std::unexpected(setopt_text(code));
    return {};
  }();
  if (!formed) return std::unexpected(formed.error());

  Member member(*this, easy.get());
  if (member.error()) return std::unexpected(*member.error());
  for (;;) {
    perform();
    if (auto result = finished(easy.get())) {
      Reply reply;
      reply.status = response_status(easy.get());
      if (reply.status == 0) return std::unexpected(easy.error_text(*result));
      reply.result = *result;
      reply.body = std::move(state.body.text);
      return reply;
    }
    if (stop_.stop_requested()) return std::unexpected(std::string("stopped"));
    poll(kIdlePoll);
  }
}

}  // namespace nimbrel
