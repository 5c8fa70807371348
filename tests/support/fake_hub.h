#pragma once
// A hub server for tests: cpp-httplib on 127.0.0.1 with an ephemeral port,
// answering the four requests the program makes (POST /samples, GET /events,
// GET /jobs/{id}, GET /me) from a script that each test sets, and recording
// every request it receives. It can serve HTTPS with a certificate generated
// at run time; the client then trusts it through App::set_test_ca_file.
//
// Threads: the server's listen loop and its request workers run on threads of
// their own; every public member may be called from any thread. The
// destructor stops the server and releases every held request and stream.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbrel::testing {

// Route names used by script(), requests() and wait_for_requests().
inline constexpr std::string_view kSamplesRoute = "POST /samples";
inline constexpr std::string_view kEventsRoute = "GET /events";
inline constexpr std::string_view kJobsRoute = "GET /jobs";  // every GET /jobs/{id}
inline constexpr std::string_view kMeRoute = "GET /me";

// One scripted answer.
struct HubReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Extra response headers, e.g. {"Location", "/elsewhere"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (cut short when the hub stops).
  std::chrono::milliseconds delay{0};
  // Holds the request before any byte of the answer is sent, until a
  // release_stalls() called after the request arrived, or the hub stops;
  // then answers as scripted.
  bool stall = false;
  // Sends the status line and headers (with the body's length), then holds
  // the body until release_stalls() or the hub stops, then sends it.
  bool stall_body = false;
  // When not empty: the body is sent without a length (chunked), and after
  // `body` this text follows again and again, without end, until the client
  // goes away or the hub stops.
  std::string endless_filler;
  // When not zero: the body (its length announced) is sent in pieces of
  // trickle_piece bytes with this pause before each: a server that keeps
  // the connection alive but hardly sends.
  std::chrono::milliseconds trickle_interval{0};
  std::size_t trickle_piece = 1;
  // GET /events only: open the event stream instead of answering with body.
  bool open_stream = false;

  static HubReply json(int status, std::string body) {
    HubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HubReply status_only(int status) { return json(status, ""); }
  static HubReply stream() {
    HubReply r;
    r.open_stream = true;
    return r;
  }
  static HubReply stalled() {
    HubReply r;
    r.stall = true;
    return r;
  }
  // `head` and then `filler` without end.
  static HubReply endless(int status, std::string head, std::string filler) {
    HubReply r = json(status, std::move(head));
    r.endless_filler = std::move(filler);
    return r;
  }
  // body, a piece of `piece` bytes after each pause of `interval`.
  static HubReply trickle(int status, std::string body, std::chrono::milliseconds interval,
                          std::size_t piece) {
    HubReply r = json(status, std::move(body));
    r.trickle_interval = interval;
    r.trickle_piece = piece;
    return r;
  }
};

// A JSON object of exactly `size` bytes: the members given (the text between
// the braces, without them) and then a "pad" member whose string fills the
// rest. `size` must leave room for the padding member.
std::string json_object_of_size(std::string_view members, std::size_t size);

// The start of an object whose "pad" string never ends: give it to
// HubReply::endless with a filler of plain letters.
std::string json_object_without_end(std::string_view members);

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string route;  // "POST /samples", "GET /jobs", ... or "<METHOD> <path>"
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
  std::string body;                                          // raw body
  std::vector<RecordedPart> parts;                           // multipart form parts

  // Value of the first header with this name (case-insensitive); nullopt
  // when absent.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

class FakeHub {
 public:
  struct Options {
    bool https = false;
    // Where the generated certificate and key are written (HTTPS only); a
    // private temporary directory when empty, removed by the destructor.
    std::filesystem::path cert_dir;
    // 0 picks an ephemeral port.
    int port = 0;
  };

  FakeHub();
  explicit FakeHub(Options options);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
  std::string url() const;
  int port() const { return port_; }
  bool https() const { return options_.https; }
  // The self-signed certificate to trust (HTTPS only; empty otherwise).
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // ------------------------------------------------------------- script
  // Replaces a route's script: the replies are used in order, the last one
  // repeating. An empty list goes back to the default behaviour below.
  //
  // Default behaviour of a route without a script:
  //  - when tokens were added, a request whose "Authorization: Bearer T"
  //    names no added token gets 401, one whose token has no access 403;
  //  - GET /me: 200 {"access":"<access>"} for the token (401 when no token
  //    was added at all);
  //  - POST /samples: 202 {"jobId":"job-N"} with a fresh N, then the upload
  //    callback runs;
  //  - GET /events: the event stream opens;
  //  - GET /jobs/{id}: 404.
  // Scripted replies are given whatever the token; for GET /jobs/{id} a reply
  // set with set_job() for that id comes before the route's script. Routes
  // the hub does not know get 404, unless a script was set for their
  // "<METHOD> <path>" (how tests serve other files, such as a release
  // manifest and its package).
  void script(std::string_view route, std::vector<HubReply> replies);
  // A token the hub accepts with this access ("ro", "rw", or any text the
  // test wants /me to report); nullopt makes it a token without access (403).
  void add_token(std::string token, std::optional<std::string> access);
  // The answer to GET /jobs/{id} for this id (used before any script of
  // "GET /jobs").
  void set_job(std::string id, HubReply reply);
  // Shorthand: 200 with this JSON body.
  void set_job_state(std::string id, std::string job_json);
  void remove_job(const std::string& id);
  // Called after each default 202 answer to an upload, on the request's
  // worker thread, with the job id given.
  void on_upload(std::function<void(const std::string& job_id, const RecordedRequest&)> callback);
  // Lets every request and body held by a stall go on.
  void release_stalls();

  // ------------------------------------------------------------- record
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view route) const;
  size_t count(std::string_view route) const;
  // Waits until at least n requests of the route arrived (recorded when a
  // request arrives, before any delay or stall). False on timeout.
  bool wait_for_requests(std::string_view route, size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // ------------------------------------------------------------- events
  // Appends raw text to every open stream, exactly as given; each push is
  // written as its own chunk. Returns the number of streams it went to.
  size_t push_events(std::string raw);
  // Number of event streams open now.
  size_t open_streams() const;
  // Number of event streams opened since the hub started.
  size_t streams_opened() const;
  // Waits until exactly n streams are open. False on timeout.
  bool wait_for_streams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `total` streams were opened since the start.
  bool wait_for_streams_opened(size_t total,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Ends the body of every open stream properly (the client sees the end of
  // the body), after writing what was pushed before.
  void close_streams();
  // Cuts the connection of every open stream without ending its body (the
  // client sees a transfer error).
  void drop_streams();

 private:
  struct Stream;
  enum class Route { Samples, Events, Jobs, Me, Unknown };

  void install_routes();
  void handle(Route route, const httplib::Request& request, httplib::Response& response);
  RecordedRequest record(Route route, const httplib::Request& request);
  std::optional<HubReply> next_scripted(std::string_view route);
  std::optional<HubReply> auth_failure(const RecordedRequest& request) const;
  HubReply default_reply(Route route, const RecordedRequest& rec, std::string* job_id);
  // Waits for the delay and the stall of a reply; false when the hub stops.
  // `generation` is the release count when the request arrived.
  bool wait_before_answer(const HubReply& reply, unsigned long generation);
  void answer(const HubReply& reply, unsigned long generation, httplib::Response& response);
  void open_stream(const HubReply& reply, const httplib::Request& request,
                   httplib::Response& response);
  bool stream_provider(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink);

  Options options_;
  std::filesystem::path own_cert_dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listen_thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  unsigned long release_generation_ = 0;
  std::map<std::string, std::vector<HubReply>, std::less<>> scripts_;
  std::map<std::string, size_t, std::less<>> script_positions_;
  std::map<std::string, std::optional<std::string>, std::less<>> tokens_;
  std::map<std::string, HubReply, std::less<>> jobs_;
  std::function<void(const std::string&, const RecordedRequest&)> upload_callback_;
  unsigned long next_job_ = 1;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Stream>> streams_;
  size_t streams_opened_ = 0;
};

// Writes a self-signed certificate (subjectAltName IP:127.0.0.1 and
// DNS:localhost, valid from an hour ago for two days) and its private key
// as PEM files into dir. Returns {certificate, key} or the error text.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
std::optional<CertificateFiles> make_self_signed_certificate(const std::filesystem::path& dir,
                                                             std::string* error = nullptr);

}  // namespace nimbrel::testing
