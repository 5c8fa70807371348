#pragma once
// The HTTP layer every hub request goes through: owners for libcurl's
// handles, the TLS policy, the URL and header checks made before anything
// reaches the network, and the display texts of failed transfers.
//
// Threads: none of its own. A handle belongs to the thread that uses it;
// the free functions may be called from any thread.

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

class App;

// Runs curl_global_init once for the process; every owner below calls it.
void ensure_curl_initialized();

// One easy handle with its own error buffer. NOSIGNAL is set, as threads
// share the process.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // False when libcurl could not create the handle.
  explicit operator bool() const { return handle_ != nullptr; }
  CURL* get() const { return handle_; }
  // The error buffer's text of the last failed transfer ("" when none).
  std::string_view error_detail() const;
  // The display text of a failed transfer on this handle.
  std::string error_text(CURLcode code) const;

 private:
  CURL* handle_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
};

// A header list; append() keeps the list intact when it fails.
class CurlSlist {
 public:
  CurlSlist() = default;
  ~CurlSlist();
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;

  bool append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A multipart form tied to one easy handle; it must outlive the transfer.
class CurlMime {
 public:
  explicit CurlMime(CURL* easy);
  ~CurlMime();
  CurlMime(const CurlMime&) = delete;
  CurlMime& operator=(const CurlMime&) = delete;

  explicit operator bool() const { return mime_ != nullptr; }
  curl_mime* get() const { return mime_; }

 private:
  curl_mime* mime_ = nullptr;
};

// A multi handle. Easy handles added to it must be removed (and stay alive)
// before it is destroyed.
class CurlMulti {
 public:
  CurlMulti();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURLM* get() const { return handle_; }

 private:
  CURLM* handle_ = nullptr;
};

// The display text of a failed transfer: libcurl's text for the code, with
// the error buffer's detail where it says more.
std::string transfer_error_text(CURLcode code, std::string_view detail);

// Peer and host verified against the system trust store; when the App
// carries a test CA file, that file is the trust store instead (tests only).
std::expected<void, std::string> apply_tls(CURL* easy, const App& app);

// Sets the request URL after parsing it strictly: an absolute http or https
// URL, no scheme guessed for a bare host name, no other protocol, also after
// redirects. A refused URL fails here, before any name lookup.
std::expected<void, std::string> set_request_url(CURL* easy, const std::string& url);

// True when url parses as set_request_url parses it and its scheme is
// https (in any letter case).
bool is_https_url(const std::string& url);

// Follows up to 10 redirects over http and https. The Authorization header
// stays with the first host (CURLOPT_UNRESTRICTED_AUTH is never set).
void follow_redirects(CURL* easy);

// The configured hub URL with every trailing "/" removed, nothing else.
std::string hub_base(std::string_view hub_url);

// "Bearer {}" for the token.
std::string bearer_value(std::string_view token);
// The "Authorization: Bearer {}" header line. Fails for a token holding a
// character that a header value cannot carry (control characters such as a
// line break, or DEL), which would otherwise split or corrupt the request.
std::expected<std::string, std::string> authorization_header(std::string_view token);

// Percent-encodes one path segment (everything but RFC 3986 unreserved
// characters), so that an id from the hub stays one segment.
std::string escape_path_segment(std::string_view segment);

// CURLOPT_WRITEFUNCTION that appends to the std::string given as
// CURLOPT_WRITEDATA.
size_t collect_body(char* data, size_t size, size_t count, void* body);

// The HTTP status of the last response on the handle; 0 when none arrived.
long response_status(CURL* easy);

}  // namespace nimbrel
