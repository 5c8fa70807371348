#include "update/updater.h"

#include <elf.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "hub/http.h"
#include "update/download_pace.h"
#include "update/executable_format.h"
#include "update/install.h"
#include "update/minisign.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The manifest is small: a request that takes longer than this has stalled,
// and the page's start-up check must not wait on it for long.
constexpr auto kManifestTimeout = 30s;
constexpr auto kConnectTimeout = 30s;

std::expected<void, std::string> setopt(CURLcode code) {
  if (code == CURLE_OK) return {};
  return std::unexpected(std::string(curl_easy_strerror(code)));
}

// A GET of an https URL over TLS checked as everywhere else; redirects are
// followed, to https only.
std::expected<void, std::string> prepare_https_get(CURL* easy, const App& app, const std::string& url) {
  if (auto r = set_request_url(easy, url); !r) return r;
  if (auto r = setopt(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https")); !r) return r;
  if (auto r = setopt(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https")); !r) return r;
  if (auto r = apply_tls(easy, app); !r) return r;
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  follow_redirects(easy);
  return {};
}

bool is_success(long status) { return status >= 200 && status < 300; }

// "256 MiB", "64 KiB", "1000 bytes": a limit as its settings give it.
std::string byte_count_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = 1024 * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

std::string too_large_text(const DownloadLimits& limits) {
  return fmt::format("the update package is larger than the limit of {}",
                     byte_count_text(limits.max_package_bytes));
}

std::string too_slow_text(const DownloadLimits& limits) {
  return fmt::format("the update download was slower than {}/s for {}",
                     byte_count_text(limits.min_bytes_per_second), duration_text(limits.slow_window));
}

struct Download {
  Download(CURL* handle, PendingPackage& to, const DownloadProgress& chunk_callback,
           const DownloadLimits& held_to, DownloadPace::Clock::time_point started)
      : easy(handle),
        file(&to),
        on_chunk(&chunk_callback),
        limits(&held_to),
        pace(held_to.min_bytes_per_second, held_to.slow_window, started) {}

  CURL* easy;
  PendingPackage* file;
  const DownloadProgress* on_chunk;
  const DownloadLimits* limits;
  DownloadPace pace;
  std::optional<std::uint64_t> total;
  bool total_known = false;
  std::uint64_t received = 0;
  std::string failure;  // why the body could not be taken
};

// Only a 2xx reply's body is kept; for any other status the transfer stops
// at its first byte, the status already known.
size_t take_package_part(char* data, size_t size, size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const size_t length = size * count;
  if (!is_success(response_status(download->easy))) return 0;
  if (!download->total_known) {
    download->total_known = true;
    curl_off_t whole = -1;
    if (curl_easy_getinfo(download->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &whole) == CURLE_OK &&
        whole >= 0) {
      download->total = static_cast<std::uint64_t>(whole);
    }
  }
  // A body sent without its length is stopped where it passes the limit.
  if (length > download->limits->max_package_bytes - download->received) {
    download->failure = too_large_text(*download->limits);
    return 0;
  }
  if (auto written = download->file->append(std::string_view(data, length)); !written) {
    download->failure = written.error();
    return 0;
  }
  download->received += length;
  // Nothing may unwind through libcurl's frames.
  try {
    if (*download->on_chunk) (*download->on_chunk)(length, download->total);
  } catch (const std::exception& e) {
    download->failure = e.what();
    return 0;
  }
  return length;
}

// libcurl calls this about once a second while nothing arrives, and with
// every part that does.
int watch_pace(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* download = static_cast<Download*>(context);
  if (!download->pace.too_slow(DownloadPace::Clock::now(), download->received)) return 0;
  download->failure = too_slow_text(*download->limits);
  return 1;
}

std::expected<void, std::string> fetch_package(const App& app, const std::string& url,
                                               PendingPackage& file, const DownloadProgress& on_chunk,
                                               const DownloadLimits& limits) {
  CurlEasy easy;
  if (!easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* handle = easy.get();
  if (auto r = prepare_https_get(handle, app, url); !r) return r;
  // No total time limit: a large file on a slow line takes its time. The
  // download ends when it gets too slow or too large (DownloadLimits).
  const auto started = DownloadPace::Clock::now();
  Download download(handle, file, on_chunk, limits, started);
  // A length announced above the limit ends the transfer before its body.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_package_bytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &take_package_part);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &watch_pace);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &download);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = curl_easy_perform(handle);
  const long status = response_status(handle);
  if (!download.failure.empty()) return std::unexpected(download.failure);
  // A reply that is not 2xx ends the transfer at its first byte of body,
  // which libcurl reports as a write error, or at its headers when it
  // announces a body above the limit; any other failure (a redirect
  // refused, the connection lost) is the transfer's own.
  const bool refused_body =
      (result == CURLE_WRITE_ERROR || result == CURLE_FILESIZE_EXCEEDED) && !is_success(status);
  if (result == CURLE_FILESIZE_EXCEEDED && !refused_body) return std::unexpected(too_large_text(limits));
  if (result != CURLE_OK && !refused_body) return std::unexpected(easy.error_text(result));
  if (!is_success(status)) {
    return std::unexpected(fmt::format("Download request failed with status: {}", status));
  }
  const std::chrono::duration<double> took = DownloadPace::Clock::now() - started;
  log::info(log::target::kLib, "update downloaded: {} bytes in {:.1f} s", download.received,
            took.count());
  return {};
}

// What is checked is what was written: the bytes the rename will install,
// read back from the file without keeping a copy of them in memory.
std::expected<void, std::string> verify_package(const PendingPackage& package,
                                                const MinisignSignature& signature) {
  if (signature.prehashed()) {
    return signature.verify([&package](const std::function<void(std::string_view)>& take) {
      return package.read_in_parts(take);
    });
  }
  // The legacy form signs the whole package, which Ed25519 checks only in
  // one piece: it gets the file's own pages.
  return package.with_whole_file([&signature](std::string_view whole) { return signature.verify(whole); });
}

}  // namespace

std::expected<Updater, std::string> Updater::build(const App& app, UpdaterConfig config) {
  if (config.endpoint.empty()) return std::unexpected(std::string(kNoEndpoint));
  if (!is_https_url(config.endpoint)) return std::unexpected(std::string(kInsecureEndpoint));
  auto running = running_program(config.program_link);
  if (!running) return std::unexpected(running.error());
  return Updater(app, std::move(config), std::move(*running));
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  CurlEasy easy;
  if (!easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* handle = easy.get();
  if (auto r = prepare_https_get(handle, *app_, config_.endpoint); !r) return std::unexpected(r.error());
  CurlSlist headers;
  if (!headers.append("Accept: application/json")) {
    return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  // A manifest is a few hundred bytes; a server that sends more than a hub
  // reply may hold is not sending a manifest.
  ReplyBody body;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kManifestTimeout).count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_reply_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);

  const CURLcode result = curl_easy_perform(handle);
  if (body.too_large) return std::unexpected(std::string(kInvalidReleaseJson));
  if (result != CURLE_OK) return std::unexpected(easy.error_text(result));
  if (!is_success(response_status(handle))) return std::unexpected(std::string(kInvalidReleaseJson));
  auto manifest = read_release_manifest(body.text);
  if (!manifest) return std::unexpected(manifest.error());

  if (compare_precedence(manifest->version, config_.current_version) <= 0) {
    return std::optional<UpdateOffer>();
  }
  if (!manifest->platform) return std::unexpected(platform_not_found_text(kUpdatePlatform));
  return UpdateOffer{manifest->version_text, config_.current_version.text(), manifest->notes,
                     manifest->pub_date, *manifest->platform};
}

std::expected<void, std::string> Updater::download_and_install(const UpdateOffer& offer,
                                                               const DownloadProgress& on_chunk,
                                                               const DownloadFinished& on_finished) const {
  // Everything that can be refused is refused before anything is fetched.
  if (config_.pubkey.empty()) return std::unexpected(std::string(kNoPublicKey));
  auto key = read_minisign_public_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());
  if (!is_https_url(offer.package.url)) return std::unexpected(std::string(kInsecurePackageUrl));

  // Installed over a file that is no longer the running program, the
  // update would land under a made-up name or replace someone else's copy.
  if (auto in_place = still_in_place(running_); !in_place) return in_place;

  remove_leftover_downloads(running_.path);
  auto package = PendingPackage::create_beside(running_.path);
  if (!package) return std::unexpected(package.error());
  if (auto fetched = fetch_package(*app_, offer.package.url, *package, on_chunk, config_.limits); !fetched) {
    return fetched;
  }
  if (on_finished) on_finished();

  auto signature = MinisignSignature::read(*key, offer.package.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_package(*package, *signature); !verified) return verified;
  auto head = package->read_head(sizeof(Elf64_Ehdr));
  if (!head) return std::unexpected(head.error());
  if (!is_executable_for_this_machine(*head)) {
    return std::unexpected(std::string(kInvalidBinaryFormat));
  }
  // The download took its time; the file may have gone meanwhile.
  if (auto in_place = still_in_place(running_); !in_place) return in_place;
  return package->install_over(running_.path);
}

std::expected<void, std::string> Updater::restart() const {
  if (config_.restart) return config_.restart(running_.path);
  return restart_in_place(running_.path);
}

}  // namespace nimbrel
