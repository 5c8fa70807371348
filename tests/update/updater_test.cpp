/*
 * Tests for the updater: building it from a config, checking a release manifest served by a test
 * hub, installing a signed package, restarting, and cleaning up unfinished downloads beside the
 * installed program. Each test builds a fresh Updater through updater_with, from the fixture's app
 * and a config that points at the fixture's server and installed program. check yields an expected
 * whose value is an optional offer; that offer is passed to download_and_install along with a
 * progress callback and a finish callback. The cleanup tests call PendingPackage and
 * remove_leftover_downloads directly, the last one from two threads at once to test the locking
 * between them.
 */
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/fake_hub_release.h"
#include "support/log_capture.h"
#include "support/update_fixture.h"
#include "update/install.h"

namespace nimbrel {
namespace {

using testing::FakeHub;
using testing::HubReply;
using testing::SignatureForm;
using testing::kManifestRoute;
using testing::kPackageRoute;

// Builds updaters for the tests; the base fixture supplies app(), config(), the served release and
// the installed program.
class UpdaterTest : public testing::UpdateTest {
 protected:
  // Each call builds a new Updater from the default test config, so no state carries over between
  // checks in one test.
  Updater updater() { return updater_with(config()); }
  Updater updater_with(UpdaterConfig config) {
    auto built = Updater::build(app(), std::move(config));
    // A build error is turned into an exception so the test stops at once instead of running on an
    // empty value.
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }
};

TEST_F(UpdaterTest, BuildNeedsAnHttpsEndpoint) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // The empty endpoint has its own message; every other case fails the https rule, whether the
  // scheme is http, ftp or missing altogether.
  const Case cases[] = {
      {"", "Updater does not have any endpoints set."},
      {"http://127.0.0.1:1/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"ftp://updates.lab/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"updates.lab/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    auto config = this->config();
    config.endpoint = c.endpoint;
    auto built = Updater::build(app(), config);
    ASSERT_FALSE(built) << c.endpoint;
    EXPECT_EQ(built.error(), c.error) << c.endpoint;
  }
  // The scheme comparison ignores case, so an upper-case HTTPS endpoint still builds.
  auto config = this->config();
  config.endpoint = "HTTPS://updates.lab/latest.json";  // the scheme in any case
  EXPECT_TRUE(Updater::build(app(), config));
}

TEST_F(UpdaterTest, TheRunningExecutableIsTheDefaultTarget) {
  auto config = this->config();
  // Putting back the default program_link makes the updater target the running executable, which
  // is the test binary itself, compared after resolving /proc/self/exe.
  config.program_link = UpdaterConfig{}.program_link;
  EXPECT_EQ(updater_with(config).executable(), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST_F(UpdaterTest, OnlyAStrictlyNewerVersionIsOffered) {
  struct Case {
    const char* version;
    bool offered;
  };
  // The installed version is 1.5.0. Build metadata is ignored, so 1.5.0+build.3 counts as equal
  // and is not offered. A pre-release comes before its release, so 1.5.0-rc.1 is older than 1.5.0
  // and is not offered, while 1.5.1-rc.1 is newer and is.
  const Case cases[] = {
      {"1.6.0", true},        {"1.5.1", true},         {"2.0.0+build.3", true},
      {"1.5.1-rc.1", true},   {"1.5.0", false},        {"1.5.0+build.3", false},
      {"1.5.0-rc.1", false},  {"1.4.9", false},        {"0.9.0", false},
  };
  for (const auto& c : cases) {
    // Each case replaces the served manifest before a new updater checks it.
    server().serve_manifest(c.version, "c2ln");
    auto offer = updater().check();
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    // The outer expected holds transport and parse errors; the inner optional is empty when there
    // is nothing newer to offer.
    ASSERT_EQ(offer->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*offer)->version, c.version);
      EXPECT_EQ((*offer)->current_version, "1.5.0");
      EXPECT_EQ((*offer)->notes, "Fixes and improvements");
      EXPECT_EQ((*offer)->pub_date, "2025-03-01T12:00:00Z");
      EXPECT_EQ((*offer)->package.url, server().package_url());
      EXPECT_EQ((*offer)->package.signature, "c2ln");
    }
  }
  // The check asks for JSON and never fetches the package.
  auto requests = server().hub().requests(kManifestRoute);
  // The headers are read from the last check's request.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Accept"), "application/json");
  // A check reads only the manifest; the package route must have seen no request at all.
  EXPECT_EQ(server().hub().count(kPackageRoute), 0u);
}

TEST_F(UpdaterTest, ANewerVersionWithoutThisPlatformIsAnErrorAnOlderOneIsNot) {
  const std::string signature = "c2ln";
  server().serve_manifest(HubReply::json(200, testing::release_manifest("1.6.0", server().package_url(),
                                                                        signature, "windows-x86_64")));
  // The manifest names only a Windows build, so a newer version cannot be installed on this
  // platform.
  auto newer = updater().check();
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(),
            "the platform `linux-x86_64` was not found in the response `platforms` object");

  // The same manifest with the current version is not an error: the version decides first, and the
  // platform is never looked up.
  server().serve_manifest(HubReply::json(200, testing::release_manifest("1.5.0", server().package_url(),
                                                                        signature, "windows-x86_64")));
  auto same = updater().check();
  ASSERT_TRUE(same) << same.error();
  // The check succeeds with an empty offer.
  EXPECT_FALSE(*same);
}

TEST_F(UpdaterTest, InstallsAPackageSignedInEitherForm) {
  for (auto form : {SignatureForm::Legacy, SignatureForm::Prehashed}) {
    // The capture is made inside the loop, so its lines belong to one install only.
    testing::LogCapture log("nimbrel_lib");
    // Each form gets different package bytes, so the installed bytes show which package was
    // written.
    const std::string package = new_program() + (form == SignatureForm::Legacy ? "legacy" : "prehashed");
    server().publish("1.6.0", package, form);
    auto offer = updater().check();
    ASSERT_TRUE(offer && *offer);

    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    // The progress callback receives each chunk's length and the total size, if one is known; the
    // finish callback runs once after the last chunk.
    auto done = updater().download_and_install(
        **offer,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          // Progress must never arrive after the finish callback.
          EXPECT_EQ(finished, 0) << "a part after the end";
          chunks.push_back(length);
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(installed().bytes(), package);
    EXPECT_EQ(installed().mode(), 0755u);
    EXPECT_EQ(installed().entries(), std::vector<std::string>{"nimbrel"});
    EXPECT_EQ(finished, 1);
    // The chunk lengths must add up to the whole package, and each call must report the package
    // size as its total.
    EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), std::size_t{0}), package.size());
    for (const auto& total : totals) EXPECT_EQ(total, package.size());
    auto lines = log.lines();
    // A successful install writes exactly one log line, which starts with the byte count.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("INFO update downloaded: {} bytes in ", package.size())))
        << lines[0];
    // Installing and restarting are separate calls; restart() below is the only one that starts a
    // program.
    EXPECT_TRUE(restarts().empty()) << "installing does not restart";
  }
}

TEST_F(UpdaterTest, RestartStartsTheInstalledExecutable) {
  ASSERT_TRUE(updater().restart());
  // The restart starts the installed path, not the test binary.
  EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{installed().path()});
}

TEST_F(UpdaterTest, APackageIsOnlyFetchedOverHttps) {
  FakeHub plain;  // http
  // A 302 reply on the https package route that sends the download to the plain hub.
  HubReply redirect = HubReply::status_only(302);
  redirect.headers = {{"Location", plain.url() + "/nimbrel-package"}};
  struct Case {
    const char* what;
    std::string url;
    std::optional<HubReply> package_reply;
    std::string error;
  };
  // The first case is refused by the updater's own URL check before any request is sent. The
  // second is refused by libcurl when it reaches the redirect, so the message is libcurl's own
  // text.
  const Case cases[] = {
      {"an http URL", plain.url() + "/nimbrel-package", std::nullopt,
       "The update package URL must use a secure protocol like `https`."},
      {"a redirect to http", server().package_url(), redirect,
       "Unsupported protocol: Protocol \"http\" not supported or disabled in libcurl"},
  };
  for (const auto& c : cases) {
    const std::string package = new_program();
    // The plain hub is ready to serve the package, so a request that reached it would succeed; the
    // count at the end shows that none did.
    plain.script("GET /nimbrel-package", {HubReply::json(200, package)});
    if (c.package_reply) server().serve_package(*c.package_reply);
    // The signature is valid for the package, so only the protocol can make the install fail.
    server().serve_manifest("1.6.0", server().key().sign(package, SignatureForm::Prehashed), c.url);
    auto offer = updater().check();
    ASSERT_TRUE(offer && *offer) << c.what;
    // Both callbacks are empty, which download_and_install accepts.
    auto installed = updater().download_and_install(**offer, {}, {});
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    expect_untouched(c.what);
  }
  EXPECT_EQ(plain.count("GET /nimbrel-package"), 0u);
}

// Two copies of the program may share a folder: what one is downloading,
// the other's cleanup leaves alone; what a killed download left, it
// removes.
TEST_F(UpdaterTest, ACleanupRemovesOnlyDownloadsThatNoProcessHolds) {
  // An optional, so the test decides when the download ends, by calling reset.
  std::optional<PendingPackage> live;
  {
    auto created = PendingPackage::create_beside(installed().path());
    ASSERT_TRUE(created) << created.error();
    live.emplace(std::move(*created));
  }
  ASSERT_TRUE(live->append("half a package"));
  // The leftover has the download name pattern, but no process holds its lock.
  const auto leftover = write_file(installed().folder() / ".nimbrel.update-k1LLed", "the other half");
  ::chmod(leftover.c_str(), 0600);
  const std::string live_name = live->path().filename().string();
  // The 16-character prefix plus a 6-character suffix gives 22.
  EXPECT_TRUE(live_name.starts_with(".nimbrel.update-") && live_name.size() == 22) << live_name;

  // The cleanup returns exactly the paths it removed; the live download is held, so it stays.
  EXPECT_EQ(remove_leftover_downloads(installed().path()), std::vector<std::filesystem::path>{leftover});
  std::vector<std::string> expected = {"nimbrel", live_name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(installed().entries(), expected);

  // A second cleanup has nothing left to remove.
  EXPECT_TRUE(remove_leftover_downloads(installed().path()).empty());
  live.reset();  // the download ends: its owner removes it
  EXPECT_EQ(installed().entries(), std::vector<std::string>{"nimbrel"});
}

// A download that ends removes its file while it still holds the lock, so a
// cleanup running at that moment never takes the ending download for a
// leftover. (Only a file that a download has just created and not yet
// locked can go to a cleanup, and the download then makes another.)
TEST_F(UpdaterTest, ACleanupNeverRemovesTheFileOfADownloadThatIsEnding) {
  // Many short downloads, so that their ends often meet a running cleanup.
  constexpr int kDownloads = 3000;
  std::set<std::filesystem::path> downloaded;
  std::atomic<bool> done{false};
  // Each PendingPackage is destroyed at the end of its iteration, so the file is created, written
  // to and then removed by its owner while the main thread keeps cleaning up.
  std::thread downloads([&] {
    for (int i = 0; i < kDownloads; ++i) {
      auto created = PendingPackage::create_beside(installed().path());
      // A failed create is skipped; the size check below then reports it.
      if (!created) continue;
      downloaded.insert(created->path());
      EXPECT_TRUE(created->append("part of a package"));
    }
    done = true;
  });
  std::vector<std::filesystem::path> removed;
  int cleanups = 0;
  // Cleanups run back to back for the whole time the downloads run.
  while (!done.load()) {
    for (auto& path : remove_leftover_downloads(installed().path())) removed.push_back(std::move(path));
    ++cleanups;
  }
  downloads.join();
  std::vector<std::filesystem::path> wrongly;
  // Only paths a download was handed can count as wrongly removed, because a file taken before it
  // was locked is never returned to a download.
  for (const auto& path : removed) {
    if (downloaded.contains(path)) wrongly.push_back(path);
  }
  EXPECT_EQ(wrongly, std::vector<std::filesystem::path>{})
      << "of " << downloaded.size() << " downloads, " << cleanups << " cleanups";
  // Every one of the 3000 creates returned a file.
  EXPECT_EQ(downloaded.size(), static_cast<std::size_t>(kDownloads));
  // Each download removed its own file, so only the program is left.
  EXPECT_EQ(installed().entries(), std::vector<std::string>{"nimbrel"});
}

}  // namespace
}  // namespace nimbrel
