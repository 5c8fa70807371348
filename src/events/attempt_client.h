#pragma once
// The HTTP client of one event-stream connection attempt: a libcurl multi
// handle that carries the stream request and every reconciliation request
// of the attempt, and is dropped with all its connections when the attempt
// ends. It lives on the event stream's worker thread; from outside, only
// the ReconnectSignal reaches it, to wake its poll (a signal or a stop).

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "hub/http.h"

namespace nimbrel {

class App;
class ReconnectSignal;

class AttemptClient {
 public:
  // The answer to a request; the body is kept for a 2xx status only, and
  // only up to kMaxReplyBody.
  struct Reply {
    long status = 0;
    CURLcode result = CURLE_OK;  // not OK: the body was cut short or too long
    std::string body;
  };

  // Registers the multi handle with the signal for the client's lifetime.
  AttemptClient(const App& app, ReconnectSignal& signal, std::stop_token stop,
                std::chrono::milliseconds request_timeout);
  ~AttemptClient();
  AttemptClient(const AttemptClient&) = delete;
  AttemptClient& operator=(const AttemptClient&) = delete;

  // False when libcurl could not create the multi handle.
  explicit operator bool() const { return static_cast<bool>(multi_); }
  const App& app() const { return app_; }
  bool stop_requested() const { return stop_.stop_requested(); }

  // GET url with "Authorization: Bearer {token}" as the one header of our
  // own, within the request time limit, waiting for the whole answer. An
  // error text when the request could not be formed or sent, when no
  // response head arrived, or when the worker is stopping.
  std::expected<Reply, std::string> get(const std::string& url, std::string_view token);

  // Keeps an easy handle in the multi handle for as long as it lives.
  class Member {
   public:
    Member(AttemptClient& client, CURL* easy);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    // The multi handle's error, when adding failed.
    const std::optional<std::string>& error() const { return error_; }

   private:
    AttemptClient& client_;
    CURL* easy_;
    std::optional<std::string> error_;
  };

  // Drives every transfer as far as it can go without waiting, and notes
  // the ones that finished.
  void perform();
  // How a transfer ended; none while it runs.
  std::optional<CURLcode> finished(CURL* easy) const;
  // Waits for network activity, a wake-up or the timeout, whichever comes
  // first (libcurl's own timers shorten the wait too).
  void poll(std::chrono::milliseconds timeout);

 private:
  const App& app_;
  ReconnectSignal& signal_;
  std::stop_token stop_;
  std::chrono::milliseconds request_timeout_;
  CurlMulti multi_;
  std::map<CURL*, CURLcode> finished_;
};

}  // namespace nimbrel
