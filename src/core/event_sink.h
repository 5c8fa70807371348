#pragma once
// Where application events to the page go. The shell's sink marshals them
// onto the GUI thread; tests use a recording sink. emit() may be called from
// any thread.

#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
};

// A sink that drops everything; for contexts with no page.
class NullEventSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

}  // namespace nimbrel
