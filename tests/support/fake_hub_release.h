#pragma once
// A release endpoint for the updater's tests: the fake hub over HTTPS
// serving the manifest at /latest.json and a package beside it, with a
// fresh minisign key pair to sign packages with. Every member may be called
// from any thread.

#include <string>
#include <string_view>

#include "support/fake_hub.h"
#include "support/release_signing.h"

namespace nimbrel::testing {

inline constexpr std::string_view kManifestRoute = "GET /latest.json";
inline constexpr std::string_view kPackageRoute = "GET /nimbrel-package";

class FakeReleaseServer {
 public:
  FakeReleaseServer();

  FakeHub& hub() { return hub_; }
  const MinisignKeyPair& key() const { return key_; }
  // The updater's settings for this server.
  std::string endpoint() const { return hub_.url() + "/latest.json"; }
  std::string package_url() const { return hub_.url() + "/nimbrel-package"; }
  const std::filesystem::path& ca_file() const { return hub_.ca_file(); }

  // The manifest offers version, its package at url (package_url() when
  // empty) with this signature.
  void serve_manifest(std::string_view version, std::string_view signature,
                      std::string_view url = {});
  void serve_manifest(HubReply reply);
  void serve_package(std::string bytes);
  void serve_package(HubReply reply);
  // Both: version offered with package, signed by key() in form.
  void publish(std::string_view version, const std::string& package,
               SignatureForm form = SignatureForm::Prehashed);

 private:
  FakeHub hub_;
  MinisignKeyPair key_;
};

}  // namespace nimbrel::testing
