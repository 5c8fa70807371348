#include "scanner/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/log.h"
#include "core/stop_wait.h"
#include "core/utf8.h"
#include "scanner/directory.h"
#include "scanner/gcd_name.h"
#include "store/config.h"
#include "store/pipeline_queries.h"

namespace nimbrel {
namespace {

using log::target::kScanner;

// The folder text as the user wrote it, joined with an entry name: the path
// the scanner opens, logs and records.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The size of a listed entry that may be a result file; none for
// directories, symbolic links and whatever else is not a regular file.
// Pipes, sockets and devices are left out too: reading a pipe waits for a
// writer and a device may never end, either of which would stall every
// later pass.
std::optional<std::uint64_t> listed_regular_size(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
    case DT_UNKNOWN:  // some file systems leave the type to stat
      break;
    default:
      return std::nullopt;
  }
  // Linux listings carry the name and the type but not the size, so the
  // size is asked of the directory handle; AT_SYMLINK_NOFOLLOW keeps a
  // symbolic link (the DT_UNKNOWN case) from standing in for its target.
  struct stat st{};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Adds the matching names present at the folder's first sighting to the
// backlog and logs how many there were. Whatever their type: the count says
// what the folder held.
void first_watch(ScanSession& session, const std::string& folder, const std::string& folder_key) {
  session.watched.insert(folder_key);
  std::size_t count = 0;
  if (auto dir = Directory::open(folder)) {
    while (const dirent* entry = dir->next()) {
      const std::string_view name = entry->d_name;
      if (!has_gcd_extension(name)) continue;
      session.backlog.insert(child_key(folder_key, name));
      ++count;
    }
  }
  log::debug(kScanner, "scanner: watching {} ({} existing .gcd held as backlog)",
             lossy_utf8(folder), count);
}

// One folder of a pass. Sets inserted when a row was added; an error ends
// the whole pass.
std::expected<void, std::string> scan_folder(Db& db, ScanSession& session,
                                             const std::string& folder,
                                             const std::string& folder_key, bool& inserted) {
  if (!session.watched.contains(folder_key)) first_watch(session, folder, folder_key);

  auto dir = Directory::open(folder);
  if (!dir) return {};

  // One key buffer for the whole folder: a processed entry then costs a
  // copy of its name and one set lookup, nothing more.
  std::string key = child_key(folder_key, "");
  const std::size_t prefix = key.size();
  PathSet::Cursor in_listing_order;

  while (const dirent* entry = dir->next()) {
    const std::string_view name = entry->d_name;
    key.resize(prefix);
    key.append(name);
    if (session.processed.contains(key, in_listing_order)) continue;
    if (!has_gcd_extension(name)) continue;

    const auto size = listed_regular_size(dir->fd(), *entry);
    if (!size) continue;

    auto [slot, first_sighting] = session.sizes.try_emplace(key, *size);
    if (first_sighting) {
      log::debug(kScanner, "scanner: new file {} ({} bytes), waiting for size to settle",
                 lossy_utf8(join_path(folder, name)), *size);
      continue;
    }
    const std::uint64_t previous = slot->second;
    slot->second = *size;
    if (previous != *size) continue;

    // Settled. A failed read leaves the path unprocessed, so the next pass
    // tries again if the size still holds.
    const auto digest = read_and_hash_at(dir->fd(), entry->d_name);
    if (!digest) continue;
    const std::string sha = hex_lower(*digest);

    // The path becomes processed only once the database has answered. A
    // file whose lookup or insert failed (a full disk, say) is offered
    // again by a later pass and recorded as it would have been, "queued"
    // or "detected", instead of waiting for a restart that brings it back
    // as "detected". The pass ends at the failure, so while the database
    // keeps failing at most one file is read again per pass.
    const std::string filename = is_valid_utf8(name) ? std::string(name) : std::string();
    const auto exists = sha_exists(db, sha);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      session.processed.insert(key);
      log::debug(kScanner, "scanner: duplicate content, skipping {}", filename);
      continue;
    }

    const std::string_view status = session.backlog.contains(key) ? "detected" : "queued";
    log::debug(kScanner, "scanner: detected {} ({} bytes, sha {}\u2026) -> {}", filename, *size,
               std::string_view(sha).substr(0, 8), status);
    const auto stored =
        insert_file(db, sha, lossy_utf8(join_path(folder, name)), filename, status);
    if (!stored) return std::unexpected(stored.error());
    session.processed.insert(key);
    inserted = true;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> scan_once(App& app, ScanSession& session) {
  if (const auto reset = app.scan_reset(); reset && reset->requested.exchange(false)) {
    log::debug(kScanner, "scanner: rescan requested, clearing session state");
    session.clear();
  }

  const auto config = load_config(app);
  if (!config) return std::unexpected(config.error());

  const auto db = app.db();
  if (!db) return std::unexpected(std::string("the database is not open"));

  bool inserted = false;
  // The settings may name one folder twice. Its second listing in the same
  // pass would find every new file at the size it was just given and take it
  // as settled, hashing a file the instrument is still writing; so a folder
  // is listed once per pass, however often it is named.
  std::unordered_set<std::string> listed;
  for (const std::string& folder : config->folders) {
    std::string folder_key = path_key(folder);
    if (!listed.insert(folder_key).second) continue;
    // Rows inserted before a failure stay, but the pass reports the failure
    // and sends no event; the next pass carries on.
    if (auto scanned = scan_folder(*db, session, folder, folder_key, inserted); !scanned) {
      return scanned;
    }
  }
  if (inserted) (void)app.emit(kFilesChanged, "null");
  return {};
}

void scanner_loop(std::stop_token stop, App& app, ScannerTiming timing) {
  ScanSession session;
  while (!stop.stop_requested()) {
    if (auto pass = scan_once(app, session); !pass) {
      log::error(kScanner, "scanner: {}", pass.error());
    }
    if (!rest_for(stop, timing.rest)) break;
  }
}

std::jthread spawn_scanner(App& app, ScannerTiming timing) {
  return std::jthread([&app, timing](std::stop_token stop) { scanner_loop(stop, app, timing); });
}

}  // namespace nimbrel
