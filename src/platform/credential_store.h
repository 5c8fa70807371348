#pragma once
// The platform credential store (Secret Service on Linux). Implementations
// live in shell/<platform>; every call is one request and may come from any
// thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

struct CredentialError {
  enum class Kind {
    PlatformFailure,  // "Platform secure storage failure: {}"
    NoStorageAccess,  // "Couldn't access platform secure storage: {}"
    BadEncoding,      // "Data is not UTF-8 encoded"
    TooLong,          // "Attribute '{}' is longer than platform limit of {} chars"
    Invalid,          // "Attribute {} is invalid: {}"
    Ambiguous,        // "Entry is matched by {} credentials: {}"
  };
  Kind kind;
  std::string detail;     // the backend's own text, or the attribute name
  std::size_t limit = 0;  // TooLong: the limit; Ambiguous: the count
  std::string reason;     // Invalid: why
};

// The display text of an error, as the callers pass it up.
std::string credential_error_text(const CredentialError& error);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or none when no entry matches.
  virtual std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view service, std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, CredentialError> write(std::string_view service,
                                                     std::string_view user,
                                                     std::string_view secret) = 0;
  // Removes the entry; returns false when there was none.
  virtual std::expected<bool, CredentialError> remove(std::string_view service,
                                                      std::string_view user) = 0;
};

}  // namespace nimbrel
