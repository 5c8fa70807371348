/*
 * Wraps libcurl's handles in owners that free them on destruction and run the one-time global init
 * first. It also holds the checks a request passes before reaching the network: TLS verification,
 * a strict URL parse limited to http and https, a token a header can carry, and path segments
 * escaped whole. Setup failures come back as text built from libcurl's error strings, ready to
 * display. collect_body and response_status serve the transfer itself.
 */
#include "hub/http.h"

#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "core/app.h"

namespace nimbrel {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Turns a setopt code into the expected form callers chain with `if (auto r = ...; !r) return r;`.
std::expected<void, std::string> setopt_result(CURLcode code) {
  if (code == CURLE_OK) return {};
  return std::unexpected(std::string(curl_easy_strerror(code)));
}

}  // namespace

void ensure_curl_initialized() {
  static std::once_flag once;
  // call_once runs the global init exactly once even when handles are first created on several
  // threads at the same time. The init's own result is not checked.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy::CurlEasy() {
  ensure_curl_initialized();
  handle_ = curl_easy_init();
  // A null handle is left for the caller to test through operator bool. The error buffer must stay
  // alive as long as the handle, which holds here because both are members.
  if (handle_ != nullptr) {
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  }
}

CurlEasy::~CurlEasy() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

std::string_view CurlEasy::error_detail() const {
  return std::string_view(error_buffer_.data());
}

std::string CurlEasy::error_text(CURLcode code) const {
  return transfer_error_text(code, error_detail());
}

CurlSlist::~CurlSlist() {
  if (list_ != nullptr) curl_slist_free_all(list_);
}

bool CurlSlist::append(const std::string& line) {
  // curl_slist_append returns null on failure and leaves the old list untouched, so list_ is
  // replaced only on success and stays freeable.
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

CurlMime::CurlMime(CURL* easy) {
  // A null easy handle leaves mime_ null, and operator bool reports it.
  if (easy != nullptr) mime_ = curl_mime_init(easy);
}

CurlMime::~CurlMime() {
  if (mime_ != nullptr) curl_mime_free(mime_);
}

CurlMulti::CurlMulti() {
  ensure_curl_initialized();
  handle_ = curl_multi_init();
}

CurlMulti::~CurlMulti() {
  if (handle_ != nullptr) curl_multi_cleanup(handle_);
}

std::string transfer_error_text(CURLcode code, std::string_view detail) {
  std::string summary = curl_easy_strerror(code);
  // Trailing line breaks are removed first; otherwise a detail equal to the summary plus "\n"
  // would be repeated after it.
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
    detail.remove_suffix(1);
  }
  if (detail.empty() || detail == summary) return summary;
  // libcurl's detail often ends in the summary already ("Failed to connect
  // to ... : Couldn't connect to server"); then the detail says it all.
  if (detail.find(summary) != std::string_view::npos) return std::string(detail);
  // When the detail neither equals nor contains the summary, both are shown as "summary: detail".
  return fmt::format("{}: {}", summary, detail);
}

std::expected<void, std::string> apply_tls(CURL* easy, const App& app) {
  // Each setopt failure returns at once, so a failed call can leave the handle partly configured.
  // The caller must not go on with the transfer.
  if (auto r = setopt_result(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)); !r) return r;
  if (auto r = setopt_result(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)); !r) return r;
  if (!app.test_ca_file().empty()) {
    // Replaces the system bundle: a test trusts its own hub and nothing else.
    return setopt_result(curl_easy_setopt(easy, CURLOPT_CAINFO, app.test_ca_file().c_str()));
  }
  return {};
}

std::expected<void, std::string> set_request_url(CURL* easy, const std::string& url) {
  auto malformed = [](std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", curl_easy_strerror(CURLE_URL_MALFORMAT), why));
  };
  // A NUL would end the C string early, and libcurl would then parse only the part before it.
  if (url.find('\0') != std::string::npos) return malformed("the URL holds a NUL byte");
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  // No CURLU_GUESS_SCHEME: a bare host name is refused instead of being
  // looked up as http://host.
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return malformed(curl_url_strerror(uc));
  }
  char* raw_scheme = nullptr;
  if (CURLUcode uc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0);
      uc != CURLUE_OK) {
    return malformed(curl_url_strerror(uc));
  }
  std::unique_ptr<char, CurlFree> scheme(raw_scheme);
  std::string_view scheme_text(scheme.get());
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected(fmt::format("{}: {}", curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL),
                                       scheme_text));
  }
  char* raw_url = nullptr;
  if (CURLUcode uc = curl_url_get(parsed.get(), CURLUPART_URL, &raw_url, 0); uc != CURLUE_OK) {
    return malformed(curl_url_strerror(uc));
  }
  std::unique_ptr<char, CurlFree> normalized(raw_url);
  // The protocol limits hold for the transfer and for every redirect, so a redirect to another
  // scheme is refused by libcurl.
  if (auto r = setopt_result(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")); !r) {
    return r;
  }
  if (auto r = setopt_result(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
      !r) {
    return r;
  }
  // libcurl's normalized form of the parsed URL is set, not the caller's text.
  return setopt_result(curl_easy_setopt(easy, CURLOPT_URL, normalized.get()));
}

bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  // Any parse failure, a NUL byte included, counts as not https.
  if (!parsed || url.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* raw_scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlFree> scheme(raw_scheme);
  return std::string_view(scheme.get()) == "https";
}

void follow_redirects(CURL* easy) {
  // The results of these setopt calls are not checked.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
}

std::string hub_base(std::string_view hub_url) {
  while (!hub_url.empty() && hub_url.back() == '/') hub_url.remove_suffix(1);
  return std::string(hub_url);
}

std::string bearer_value(std::string_view token) {
  return fmt::format("Bearer {}", token);
}

std::expected<std::string, std::string> authorization_header(std::string_view token) {
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed. Bytes 0x80 and above pass unchanged.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return std::unexpected(
          std::string("the token holds a character that an HTTP header cannot carry"));
    }
  }
  return fmt::format("Authorization: {}", bearer_value(token));
}

std::string escape_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be read as dot segments and removed from the path.
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (unreserved) {
      out += c;
    } else {
      // Every other byte becomes %XX in upper-case hex; for example, "/" (0x2F) becomes "%2F" and
      // a space becomes "%20".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// Returns the byte count taken. Any value other than size * count makes libcurl end the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* body) {
  try {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // makes libcurl end the transfer with a write error
  }
}

long response_status(CURL* easy) {
  long status = 0;
  // The getinfo result is ignored, so status stays 0 when nothing arrived or the call fails.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace nimbrel
