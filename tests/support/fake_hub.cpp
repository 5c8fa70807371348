#include "support/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>

#include <httplib.h>

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;

// cpp-httplib writes with plain send(): a client that went away would raise
// SIGPIPE and end the whole test program.
void ignore_sigpipe() {
  // call_once makes constructing many hubs install the process-wide SIGPIPE setting only once.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Folds only ASCII A–Z, so other bytes must match exactly; ranges of different lengths compare
// unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Other address families, such as Unix sockets among the open descriptors, give -1 and so never
// match a port; memcpy copies out the family-specific struct.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &address, sizeof in);
    return ntohs(in.sin_port);
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &address, sizeof in6);
    return ntohs(in6.sin6_port);
  }
  return -1;
}

// cpp-httplib does not hand the connection's socket to handlers; find it by
// its two ports so that an idle stream can notice that its client left.
int find_connection_socket(int local_port, int remote_port) {
  // With the error_code form, a directory that cannot be listed makes the loop run zero times. The
  // result is then -1, and peer_closed treats that as still connected.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // Each entry name is a descriptor number; descriptors that are not sockets fail getsockname
    // and are skipped.
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // Both ports are compared because every accepted connection shares the same local port; only
    // the remote port tells them apart.
    if (port_of(local) != local_port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(peer) == remote_port) return fd;
  }
  return -1;
}

// The zero timeout makes this a non-blocking check; a descriptor of -1 (socket not found) counts
// as still connected.
bool peer_closed(int fd) {
  if (fd < 0) return false;
  // POLLRDHUP reports that the peer shut down its sending side, which an idle stream that never
  // reads would otherwise not notice.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Example: members "a":1 (5 bytes) gives a 14-byte prefix {"a":1,"pad":". With size 20 that leaves
// 20-14-2 = 4 letters of padding, then the closing quote and brace.
std::string json_object_of_size(std::string_view members, std::size_t size) {
  std::string text = json_object_without_end(members);
  const std::size_t closing = 2;  // "}
  // A size exactly equal to the prefix plus two is accepted and yields an empty pad string.
  if (text.size() + closing > size) throw std::invalid_argument("json_object_of_size: too small");
  text.append(size - text.size() - closing, 'a');
  text += "\"}";
  return text;
}

std::string json_object_without_end(std::string_view members) {
  return "{" + std::string(members) + ",\"pad\":\"";
}

// Scans the headers in stored order and returns the first case-insensitive match.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return iequals(h.first, name); }));
}

// Shared through shared_ptr by streams_ and the provider lambdas, so it stays valid after removal
// from the list. pending holds pushed chunks, end is set by close_streams or drop_streams, and fd
// is -1 when the socket was not found.
struct FakeHub::Stream {
  enum class End { None, Clean, Drop };
  std::deque<std::string> pending;
  End end = End::None;
  int fd = -1;
};

FakeHub::FakeHub() : FakeHub(Options{}) {}

FakeHub::FakeHub(Options options) : options_(std::move(options)) {
  ignore_sigpipe();
  if (options_.https) {
    std::filesystem::path dir = options_.cert_dir;
    if (dir.empty()) {
      // mkdtemp replaces the X characters in place, so the buffer must be writable. Only a
      // directory made here goes into own_cert_dir_, which the destructor removes.
      std::string tmpl = (std::filesystem::temp_directory_path() / "fake-hub-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("fake hub: no temp dir");
      own_cert_dir_ = dir = tmpl;
    }
    std::string error;
    auto files = make_self_signed_certificate(dir, &error);
    if (!files) throw std::runtime_error("fake hub: " + error);
    ca_file_ = files->certificate;
    // ca_file_ is set only on this branch, so it stays empty for plain HTTP.
    server_ = std::make_unique<httplib::SSLServer>(files->certificate.c_str(), files->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake hub: server not valid");

  // Without TCP_NODELAY a reused connection stalls about 40 ms per request.
  server_->set_tcp_nodelay(true);
  // Open streams and stalled requests each hold a worker.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle kept-alive connection holds up the stop for this long.
  server_->set_keep_alive_timeout(1);
  install_routes();

  // A failed bind leaves port_ non-positive (0 when bind_to_port fails), and the check below turns
  // that into an exception.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
    port_ = options_.port;
  }
  if (port_ <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
  // The thread captures this, so the destructor must join it before any member is destroyed.
  listen_thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the loop runs; wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

// Order matters. Setting stopping_ and notifying first frees workers held in delays, stalls,
// trickles, stalls of the body and streams, which lets server stop finish. Only then is the listen
// thread joined and the temporary directory removed.
FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (listen_thread_.joinable()) listen_thread_.join();
  if (!own_cert_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_cert_dir_, ec);
  }
}

std::string FakeHub::url() const {
  return (options_.https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// cpp-httplib tries the handlers for a method in registration order. The catch-all ".*" patterns
// therefore only receive requests that the specific routes did not match.
void FakeHub::install_routes() {
  auto route = [this](Route r) {
    return [this, r](const httplib::Request& req, httplib::Response& res) { handle(r, req, res); };
  };
  server_->Post("/samples", route(Route::Samples));
  server_->Get("/events", route(Route::Events));
  server_->Get("/me", route(Route::Me));
  // The captured group becomes req.matches[1], the job id looked up in handle.
  server_->Get(R"(/jobs/(.+))", route(Route::Jobs));
  server_->Get(".*", route(Route::Unknown));
  server_->Post(".*", route(Route::Unknown));
  server_->Put(".*", route(Route::Unknown));
  server_->Patch(".*", route(Route::Unknown));
  server_->Delete(".*", route(Route::Unknown));
}

void FakeHub::handle(Route route, const httplib::Request& req, httplib::Response& res) {
  // A release after the request was recorded must free it, even when it
  // comes before the handler reaches its stall.
  unsigned long generation;
  {
    std::lock_guard lock(mutex_);
    generation = release_generation_;
  }
  RecordedRequest rec = record(route, req);
  std::string job_id;
  std::optional<HubReply> reply;
  if (route == Route::Jobs) {
    std::lock_guard lock(mutex_);
    if (auto it = jobs_.find(req.matches[1].str()); it != jobs_.end()) reply = it->second;
  }
  // Precedence: a set_job entry, then the route's script, then the token check, then the default.
  // Unknown routes skip the token check, so an unscripted unknown path gets 404 even when tokens
  // exist.
  if (!reply) reply = next_scripted(rec.route);
  if (!reply && route != Route::Unknown) reply = auth_failure(rec);
  if (!reply) reply = default_reply(route, rec, &job_id);

  // When the hub stops while the request is held, the answer is a bare 503.
  if (!wait_before_answer(*reply, generation)) {
    res.status = 503;
    return;
  }
  // open_stream takes effect only on the events route; elsewhere the reply is answered normally.
  if (route == Route::Events && reply->open_stream) {
    open_stream(*reply, req, res);
    return;
  }
  answer(*reply, generation, res);
  // Only the default upload reply sets job_id. The callback is copied under the lock and run
  // outside it, so it may call back into the hub; because the response is written after handle
  // returns, it can run before the client has the 202.
  if (!job_id.empty()) {
    std::function<void(const std::string&, const RecordedRequest&)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = upload_callback_;
    }
    if (callback) callback(job_id, rec);
  }
}

// Recording happens before any delay or stall, and the notify wakes wait_for_requests.
RecordedRequest FakeHub::record(Route route, const httplib::Request& req) {
  RecordedRequest rec;
  switch (route) {
    case Route::Samples: rec.route = kSamplesRoute; break;
    case Route::Events: rec.route = kEventsRoute; break;
    case Route::Jobs: rec.route = kJobsRoute; break;
    case Route::Me: rec.route = kMeRoute; break;
    // Unknown requests are named by method and path without the query, which is the key a test
    // passes to script().
    case Route::Unknown: rec.route = req.method + " " + req.path; break;
  }
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [key, value] : req.headers) rec.headers.emplace_back(key, value);
  rec.body = req.body;
  for (const auto& [name, file] : req.files) {
    rec.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(rec);
  }
  changed_.notify_all();
  return rec;
}

// Example with script [A, B]: the first call gives A and position 1, the second B and position 2.
// The third gives item min(2, 1), which is B again, and the position stays at 2.
std::optional<HubReply> FakeHub::next_scripted(std::string_view route) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(route);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  size_t& position = script_positions_[std::string(route)];
  HubReply reply = it->second[std::min(position, it->second.size() - 1)];
  if (position < it->second.size()) ++position;
  return reply;
}

// Applies only once tokens were added. A missing header or one with another scheme gets 401, an
// unknown token 401, and a token added with nullopt access 403.
std::optional<HubReply> FakeHub::auth_failure(const RecordedRequest& rec) const {
  std::lock_guard lock(mutex_);
  if (tokens_.empty()) return std::nullopt;
  auto header = rec.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header || !header->starts_with(kBearer)) {
    return HubReply::json(401, R"({"error":"unauthorized"})");
  }
  auto it = tokens_.find(std::string_view(*header).substr(kBearer.size()));
  if (it == tokens_.end()) return HubReply::json(401, R"({"error":"unauthorized"})");
  if (!it->second) return HubReply::json(403, R"({"error":"forbidden"})");
  return std::nullopt;
}

HubReply FakeHub::default_reply(Route route, const RecordedRequest& rec, std::string* job_id) {
  switch (route) {
    case Route::Samples: {
      std::lock_guard lock(mutex_);
      *job_id = "job-" + std::to_string(next_job_++);
      return HubReply::json(202, "{\"jobId\":" + json_string(*job_id) + "}");
    }
    case Route::Events:
      return HubReply::stream();
    case Route::Me: {
      std::lock_guard lock(mutex_);
      auto header = rec.header("Authorization").value_or("");
      // Takes the text after the first seven characters, or an empty key when the header is
      // shorter. If no token matches, or the match has no access, the answer is 401.
      auto it = tokens_.find(std::string_view(header).substr(std::min<size_t>(7, header.size())));
      if (it == tokens_.end() || !it->second) return HubReply::json(401, R"({"error":"unauthorized"})");
      return HubReply::json(200, "{\"access\":" + json_string(*it->second) + "}");
    }
    case Route::Jobs:
    case Route::Unknown:
      break;
  }
  return HubReply::json(404, R"({"error":"not found"})");
}

// Both waits release the mutex while blocked, so other calls proceed. The stall ends once
// release_generation_ differs from the count seen on arrival, even if release_stalls ran before
// this wait began.
bool FakeHub::wait_before_answer(const HubReply& reply, unsigned long generation) {
  std::unique_lock lock(mutex_);
  if (reply.delay > 0ms) {
    changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
  }
  if (reply.stall) {
    changed_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
  }
  return !stopping_;
}

// The first matching shape wins in this order: endless, trickle, held body, plain. A reply with
// both endless_filler and a trickle interval is therefore sent endlessly.
void FakeHub::answer(const HubReply& reply, unsigned long generation, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.endless_filler.empty()) {
    // The reply is local to handle, so the provider keeps its own shared copies of the text for as
    // long as it runs.
    auto head = std::make_shared<std::string>(reply.body);
    auto filler = std::make_shared<std::string>(reply.endless_filler);
    res.set_chunked_content_provider(
        reply.content_type, [this, head, filler](size_t offset, httplib::DataSink& sink) {
          {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
          }
          // The offset advances by what was written, so only the first call sends the head and
          // every later call sends filler.
          if (offset == 0 && !head->empty()) return sink.write(head->data(), head->size());
          // A failed write means the client has gone, which ends the answer.
          return sink.write(filler->data(), filler->size());
        });
    return;
  }
  if (reply.trickle_interval > 0ms && !reply.body.empty()) {
    auto body = std::make_shared<std::string>(reply.body);
    const auto interval = reply.trickle_interval;
    // A piece of at least 1 keeps the answer advancing. Example: a 10-byte body with piece 4 and
    // interval 100 ms goes out as 4, 4 and 2 bytes, each after a pause.
    const std::size_t piece = std::max<std::size_t>(reply.trickle_piece, 1);
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, interval, piece](size_t offset, size_t length, httplib::DataSink& sink) {
          {
            std::unique_lock lock(mutex_);
            // wait_for returns true only when stopping_ became true; a timeout means the next
            // piece is due.
            if (changed_.wait_for(lock, interval, [&] { return stopping_; })) return false;
          }
          // A failed write means the client has gone, which ends the answer.
          return sink.write(body->data() + offset, std::min(piece, length));
        });
    return;
  }
  if (reply.stall_body && !reply.body.empty()) {
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, generation](size_t offset, size_t length, httplib::DataSink& sink) {
          {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
            if (stopping_) return false;
          }
          return sink.write(body->data() + offset, length);
        });
    return;
  }
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
}

void FakeHub::open_stream(const HubReply& reply, const httplib::Request& req,
                          httplib::Response& res) {
  auto stream = std::make_shared<Stream>();
  // The socket is looked up before any chunk is sent, and the count and notify wake
  // wait_for_streams and wait_for_streams_opened. The releaser lambda removes the stream however
  // the response ends.
  stream->fd = find_connection_socket(req.local_port, req.remote_port);
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    ++streams_opened_;
  }
  changed_.notify_all();
  res.status = reply.status;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) { return stream_provider(stream, sink); },
      [this, stream](bool) {
        {
          std::lock_guard lock(mutex_);
          std::erase(streams_, stream);
        }
        changed_.notify_all();
      });
}

// cpp-httplib calls this repeatedly, and each call waits at most 50 ms. Returning false cuts the
// connection without the final chunk, while sink.done ends the body properly. Drop wins over
// pending data, but a clean end only follows once pending is empty.
bool FakeHub::stream_provider(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink) {
  std::string chunk;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 50ms, [&] {
      return stopping_ || !stream->pending.empty() || stream->end != Stream::End::None;
    });
    if (stopping_ || stream->end == Stream::End::Drop) return false;
    if (!stream->pending.empty()) {
      chunk = std::move(stream->pending.front());
      stream->pending.pop_front();
    } else if (stream->end == Stream::End::Clean) {
      lock.unlock();
      sink.done();
      return true;
    }
  }
  // A pushed empty string writes nothing here and falls through to the check for a closed peer.
  if (!chunk.empty()) return sink.write(chunk.data(), chunk.size());
  // Nothing to send: has the client gone?
  return !peer_closed(stream->fd);
}

// Resetting the position means that setting the same script again starts it over.
void FakeHub::script(std::string_view route, std::vector<HubReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[std::string(route)] = std::move(replies);
  script_positions_[std::string(route)] = 0;
}

void FakeHub::add_token(std::string token, std::optional<std::string> access) {
  std::lock_guard lock(mutex_);
  tokens_[std::move(token)] = std::move(access);
}

void FakeHub::set_job(std::string id, HubReply reply) {
  std::lock_guard lock(mutex_);
  jobs_[std::move(id)] = std::move(reply);
}

void FakeHub::set_job_state(std::string id, std::string job_json) {
  set_job(std::move(id), HubReply::json(200, std::move(job_json)));
}

void FakeHub::remove_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  jobs_.erase(id);
}

void FakeHub::on_upload(
    std::function<void(const std::string& job_id, const RecordedRequest&)> callback) {
  std::lock_guard lock(mutex_);
  upload_callback_ = std::move(callback);
}

// A counter rather than a flag: requests held before the call go on, while requests arriving later
// stall again.
void FakeHub::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHub::requests(std::string_view route) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

size_t FakeHub::count(std::string_view route) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::ranges::count_if(requests_, [&](const auto& r) { return r.route == route; }));
}

bool FakeHub::wait_for_requests(std::string_view route, size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::ranges::count_if(
               requests_, [&](const auto& r) { return r.route == route; })) >= n;
  });
}

// Scripts, their positions, jobs and the job counter are left as they are.
void FakeHub::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Streams already closing or dropped are skipped and not counted.
size_t FakeHub::push_events(std::string raw) {
  size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
      if (stream->end != Stream::End::None) continue;
      stream->pending.push_back(raw);
      ++n;
    }
  }
  changed_.notify_all();
  return n;
}

size_t FakeHub::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

size_t FakeHub::streams_opened() const {
  std::lock_guard lock(mutex_);
  return streams_opened_;
}

bool FakeHub::wait_for_streams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Exact equality, so waiting for 0 means every stream has gone.
  return changed_.wait_for(lock, timeout, [&] { return streams_.size() == n; });
}

bool FakeHub::wait_for_streams_opened(size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streams_opened_ >= total; });
}

void FakeHub::close_streams() {
  {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
      // Only streams with no end yet become clean, so a stream already dropped stays dropped.
      if (stream->end == Stream::End::None) stream->end = Stream::End::Clean;
    }
  }
  changed_.notify_all();
}

void FakeHub::drop_streams() {
  {
    std::lock_guard lock(mutex_);
    // Overwrites any end, including a clean end that was not yet reached.
    for (auto& stream : streams_) stream->end = Stream::End::Drop;
  }
  changed_.notify_all();
}

}  // namespace nimbrel::testing
