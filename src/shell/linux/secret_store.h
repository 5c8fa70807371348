#pragma once
// The credential store on Linux: items of the Secret Service (the desktop
// keyring) through libsecret. Stateless; every call is one blocking request
// and may come from any thread.

#include "platform/credential_store.h"

namespace nimbrel {

// Items carry the schema "com.quessel.nimbrel" and the attributes service
// and user; new items go to the default collection under the label
// "Nimbrel hub token". Secrets are passed through as bytes: length limits
// and encoding checks belong to the platform-neutral token store.
class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore() = default;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view user) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view user,
                                             std::string_view secret) override;
  std::expected<bool, CredentialError> remove(std::string_view service,
                                              std::string_view user) override;
};

}  // namespace nimbrel
