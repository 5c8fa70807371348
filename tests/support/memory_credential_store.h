#pragma once
// A credential store in memory, for tests and benchmarks where the keyring is
// not what is under test. It can be told to fail reads, or every call, and
// counts what reached it. Thread-safe.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.h"

namespace nimbrel::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view user) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (failure_) return std::unexpected(*failure_);
    if (read_failure_) return std::unexpected(*read_failure_);
    auto it = entries_.find(key(service, user));
    if (it == entries_.end()) return std::optional<std::string>();
    return it->second;
  }
  std::expected<void, CredentialError> write(std::string_view service, std::string_view user,
                                             std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (failure_) return std::unexpected(*failure_);
    entries_[key(service, user)] = std::string(secret);
    return {};
  }
  std::expected<bool, CredentialError> remove(std::string_view service,
                                              std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return entries_.erase(key(service, user)) > 0;
  }

  // Reads fail with error from now on; writes and removals still work.
  void fail_reads(CredentialError error) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(error);
  }
  // Every call fails with error from now on.
  void fail_all(CredentialError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  // Plants or reads an entry directly, bypassing the counters.
  void put(std::string_view service, std::string_view user, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[key(service, user)] = std::move(secret);
  }
  std::optional<std::string> entry(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, user));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
  }
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view user) {
    return {std::string(service), std::string(user)};
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<CredentialError> read_failure_;
  std::optional<CredentialError> failure_;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
};

}  // namespace nimbrel::testing
