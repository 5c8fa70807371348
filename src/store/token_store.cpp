#include "store/token_store.h"

#include <utility>

#include "core/app.h"
#include "platform/credential_store.h"
#include "core/utf8.h"

namespace nimbrel {
namespace {

// The most a stored token may hold, in UTF-16 code units: the size of a
// generic credential's secret on the Windows Credential Manager (2,560
// bytes). Every platform keeps the same limit so that a token accepted here
// would be accepted anywhere.
constexpr std::size_t kSecretLimit = 1280;

std::string text_of(CredentialError::Kind kind, std::string detail = {}, std::size_t limit = 0) {
  CredentialError error;
  error.kind = kind;
  error.detail = std::move(detail);
  error.limit = limit;
  return credential_error_text(error);
}
std::string text_of(const CredentialError& error) { return credential_error_text(error); }

}  // namespace

std::expected<TokenEntry, std::string> token_entry(const App& app) {
  CredentialStore* store = app.credentials();
  if (store == nullptr) {
    return std::unexpected(text_of(CredentialError::Kind::NoStorageAccess, "no credential store"));
  }
  return TokenEntry{store, std::string(kTokenService), std::string(kTokenUser)};
}

std::expected<std::optional<std::string>, std::string> get_token(const App& app) {
  auto entry = token_entry(app);
  if (!entry) return std::unexpected(entry.error());
  auto secret = entry->store->read(entry->service, entry->user);
  if (!secret) return std::unexpected(text_of(secret.error()));
  if (*secret && !is_valid_utf8(**secret)) {
    return std::unexpected(text_of(CredentialError::Kind::BadEncoding));
  }
  return std::move(*secret);
}

std::expected<void, std::string> store_token(const App& app, std::string_view token) {
  auto entry = token_entry(app);
  if (!entry) return std::unexpected(entry.error());
  const auto units = utf16_length(token);
  if (!units) {
    return std::unexpected(text_of(CredentialError::Kind::BadEncoding));
  }
  if (*units > kSecretLimit) {
    return std::unexpected(text_of(CredentialError::Kind::TooLong, "secret", kSecretLimit));
  }
  auto written = entry->store->write(entry->service, entry->user, token);
  if (!written) return std::unexpected(text_of(written.error()));
  return {};
}

std::expected<void, std::string> delete_token(const App& app) {
  auto entry = token_entry(app);
  if (!entry) return std::unexpected(entry.error());
  // No entry to remove is the normal state of having no token.
  auto removed = entry->store->remove(entry->service, entry->user);
  if (!removed) return std::unexpected(text_of(removed.error()));
  return {};
}

}  // namespace nimbrel
