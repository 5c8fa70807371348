#include "events/event_text.h"

#include <fmt/format.h>

namespace nimbrel {

std::expected<void, std::string> EventText::feed(std::string_view bytes,
                                                 const EventHandler& on_event) {
  const std::string text = decoder_.decode(bytes);
  // A batch may hold many events, or one far larger than the bound: add it
  // piece by piece, taking the complete events out between pieces, so the
  // buffer never holds more than the bound and an event that passes the
  // bound is refused even when its end came in the same batch.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t taken = buffer_.append(rest);
    if (taken == 0) {
      return std::unexpected(fmt::format("event buffer exceeded {} bytes without an event end",
                                         buffer_.limit()));
    }
    rest.remove_prefix(taken);
    dispatch(on_event);
  }
  return {};
}

void EventText::dispatch(const EventHandler& on_event) {
  while (const auto event = buffer_.next_event()) {
    for (const std::string_view payload : sse_data_payloads(*event)) {
      const auto parsed = read_sse_event(payload);
      if (!parsed) continue;  // not an event we can read: dropped quietly
      on_event(*parsed);
    }
  }
}

}  // namespace nimbrel
