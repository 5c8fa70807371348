#pragma once
// Stand-ins for the desktop services where the desktop is not what a test
// looks at: a notifier that records what it was asked to show, a start-at-
// login entry that records calls, and window operations that record them.
// The notifier may be used from any thread; the others from one.

#include <expected>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_item.h"
#include "platform/notifier.h"
#include "platform/window_ops.h"

namespace nimbrel::testing {

struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

inline void PrintTo(const Shown& shown, std::ostream* out) {
  *out << "{\"" << shown.title << "\", \"" << shown.body << "\"}";
}

class RecordingNotifier final : public Notifier {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({std::string(title), std::string(body)});
    if (fail_) return std::unexpected(std::string("no notification server"));
    return {};
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    fail_ = on;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  bool fail_ = false;
};

class FakeLoginItem final : public LoginItem {
 public:
  std::vector<std::string> calls;  // "enable" or "disable", in order
  bool fail = false;
  std::expected<void, std::string> enable() override { return record("enable"); }
  std::expected<void, std::string> disable() override { return record("disable"); }
  std::expected<bool, std::string> is_enabled() override { return false; }

 private:
  std::expected<void, std::string> record(const char* what) {
    calls.emplace_back(what);
    if (fail) return std::unexpected(std::string("read-only"));
    return {};
  }
};

class RecordingWindowOps final : public WindowOps {
 public:
  std::vector<std::string> calls;  // "show", "hide", "show_in_dock true", "exit 0", ...
  void show_main() override { calls.emplace_back("show"); }
  void hide_main() override { calls.emplace_back("hide"); }
  void set_show_in_dock(bool show) override {
    calls.emplace_back(show ? "show_in_dock true" : "show_in_dock false");
  }
  void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }
};

}  // namespace nimbrel::testing
