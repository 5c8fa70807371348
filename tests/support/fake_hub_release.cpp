/*
 * Bundles a fake hub running over HTTPS with a freshly generated minisign key pair. The serve_*
 * calls script one reply on the manifest or package route, and publish chains both, so the
 * manifest carries the package's signature under this server's key.
 */
#include "support/fake_hub_release.h"

namespace nimbrel::testing {

namespace {

FakeHub::Options https() {
  FakeHub::Options options;
  options.https = true;
  return options;
}

}  // namespace

FakeReleaseServer::FakeReleaseServer() : hub_(https()), key_(MinisignKeyPair::generate()) {}

void FakeReleaseServer::serve_manifest(std::string_view version, std::string_view signature,
                                       std::string_view url) {
  // An empty url falls back to package_url(), so the manifest points at this hub's own package
  // route.
  serve_manifest(HubReply::json(
      200, release_manifest(version, url.empty() ? package_url() : std::string(url), signature)));
}

void FakeReleaseServer::serve_manifest(HubReply reply) { hub_.script(kManifestRoute, {std::move(reply)}); }

void FakeReleaseServer::serve_package(std::string bytes) {
  HubReply reply = HubReply::json(200, std::move(bytes));
  reply.content_type = "application/octet-stream";
  serve_package(std::move(reply));
}

void FakeReleaseServer::serve_package(HubReply reply) { hub_.script(kPackageRoute, {std::move(reply)}); }

void FakeReleaseServer::publish(std::string_view version, const std::string& package,
                                SignatureForm form) {
  serve_package(package);
  serve_manifest(version, key_.sign(package, form));
}

}  // namespace nimbrel::testing
