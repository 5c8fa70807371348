#pragma once
// The hub access token: one entry of the platform credential store, read
// afresh on every use. The token never reaches a log, the settings file or
// the database.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

class App;
class CredentialStore;

inline constexpr std::string_view kTokenService = "com.quessel.nimbrel";
inline constexpr std::string_view kTokenUser = "hub-token";

// The entry handle: the store with the fixed service and user.
struct TokenEntry {
  CredentialStore* store;
  std::string service;
  std::string user;
};

std::expected<TokenEntry, std::string> token_entry(const App& app);
// The token, none when there is no entry, or the store's error text.
std::expected<std::optional<std::string>, std::string> get_token(const App& app);
std::expected<void, std::string> store_token(const App& app, std::string_view token);
// Success also when there was no entry.
std::expected<void, std::string> delete_token(const App& app);

}  // namespace nimbrel
