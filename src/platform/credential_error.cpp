/*
 * Turns a CredentialError into its display text: one fixed sentence per kind, filled from the
 * error's detail, limit and reason fields.
 */
#include <fmt/format.h>

#include "platform/credential_store.h"

namespace nimbrel {

std::string credential_error_text(const CredentialError& error) {
  switch (error.kind) {
    case CredentialError::Kind::PlatformFailure:
      return fmt::format("Platform secure storage failure: {}", error.detail);
    case CredentialError::Kind::NoStorageAccess:
      return fmt::format("Couldn't access platform secure storage: {}", error.detail);
    case CredentialError::Kind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case CredentialError::Kind::TooLong:
      return fmt::format("Attribute '{}' is longer than platform limit of {} chars", error.detail,
                         error.limit);
    case CredentialError::Kind::Invalid:
      return fmt::format("Attribute {} is invalid: {}", error.detail, error.reason);
    case CredentialError::Kind::Ambiguous:
      // Ambiguous reuses limit as the number of matching credentials.
      return fmt::format("Entry is matched by {} credentials: {}", error.limit, error.detail);
  }
  // Reached only for a kind value outside the listed enumerators; the detail is then shown alone.
  return error.detail;
}

}  // namespace nimbrel
