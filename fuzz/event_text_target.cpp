// Fuzz target of the event stream's text path: EventText, the code the stream
// worker runs on every batch of body bytes (UTF-8 stream decoding, the bounded
// event buffer, the "data:" dispatch).
//
// The input is the body. When it is longer than two bytes its last two choose
// the buffer's bound, scaled down so that small inputs reach it (0xff: the
// real 1 MiB), and where the body is cut into batches.
//
// Checks: the decoder gives the same text, holding back the same bytes,
// whether the body comes whole, cut at random points or byte by byte; its
// text is a plain reference decoding by the maximal-subpart rule, and valid
// UTF-8 comes through unchanged. EventText gives the same events and the same
// outcome for the three cuttings, its buffer is within the bound after every
// batch, and the events and the outcome are those of a plain reference reading
// of the decoded text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/white_space.h"
#include "events/event_text.h"
#include "finding.h"
#include "hub/records.h"

namespace nimbrel::fuzz {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ------------------------------------------------------------ UTF-8

// True when the bytes begin some well-formed sequence that is longer than
// them. Tries completions instead of knowing the table of lead bytes: a
// second byte from each of the ranges a lead may ask for, then 0x80.
bool starts_a_sequence(std::string_view prefix) {
  constexpr unsigned char kSeconds[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
  for (std::size_t length = prefix.size() + 1; length <= 4; ++length) {
    for (const unsigned char second : kSeconds) {
      std::string candidate(prefix);
      if (candidate.size() == 1) candidate += static_cast<char>(second);
      candidate.resize(length, '\x80');
      const auto decoded = decode_utf8_at(candidate, 0);
      if (decoded && decoded->length == length) return true;
      if (prefix.size() > 1) break;  // the second byte is given
    }
  }
  return false;
}

struct Decoded {
  std::string text;
  std::size_t held = 0;  // bytes of a sequence cut off by the end
  bool operator==(const Decoded&) const = default;
};

// Each well-formed sequence as it is; each maximal ill-formed subpart (the
// longest start of a well-formed sequence, else one byte) as U+FFFD; a start
// that runs into the end is held back for more bytes.
Decoded reference_decode(std::string_view bytes) {
  Decoded out;
  for (std::size_t i = 0; i < bytes.size();) {
    if (const auto sequence = decode_utf8_at(bytes, i)) {
      out.text.append(bytes.substr(i, sequence->length));
      i += sequence->length;
      continue;
    }
    std::size_t subpart = 0;
    for (std::size_t p = std::min<std::size_t>(3, bytes.size() - i); p > 0; --p) {
      if (starts_a_sequence(bytes.substr(i, p))) {
        subpart = p;
        break;
      }
    }
    if (subpart > 0 && i + subpart == bytes.size()) {
      out.held = subpart;
      break;
    }
    out.text.append(kReplacement);
    i += std::max<std::size_t>(subpart, 1);
  }
  return out;
}

Decoded decode_in_batches(const std::vector<std::string_view>& batches) {
  Utf8StreamDecoder decoder;
  Decoded out;
  for (const auto batch : batches) out.text += decoder.decode(batch);
  out.held = decoder.pending();
  return out;
}

// ------------------------------------------------------------ events

struct Outcome {
  std::vector<SseEvent> events;
  std::string failure;  // empty when every batch was taken
  std::size_t buffered = 0;
  bool operator==(const Outcome&) const = default;
};

auto describe(const Outcome& o) {
  return lazy([&o] {
    std::string text = fmt::format("{} events", o.events.size());
    for (const auto& e : o.events) {
      text += fmt::format(" [{} {}{}]", escape(e.job_id), escape(e.status), e.job ? " +job" : "");
    }
    if (!o.failure.empty()) text += fmt::format(", failed: {}", o.failure);
    return text + fmt::format(", {} bytes buffered", o.buffered);
  });
}

Outcome feed_in_batches(const Findings& f, const std::vector<std::string_view>& batches,
                        std::size_t limit) {
  EventText text(limit);
  Outcome out;
  for (const auto batch : batches) {
    auto fed = text.feed(batch, [&out](const SseEvent& e) { out.events.push_back(e); });
    f.check(text.buffered() <= limit, "{} bytes buffered, above the bound of {}",
            text.buffered(), limit);
    if (!fed) {
      out.failure = fed.error();
      break;
    }
  }
  out.buffered = text.buffered();
  return out;
}

// The events of decoded text read plainly: an event ends at the first "\n\n";
// one that needs more than `limit` bytes with its end, or a partial one above
// `limit`, fails the stream.
Outcome reference_events(std::string_view text, std::size_t limit) {
  Outcome out;
  const auto give_up = [&out, limit] {
    out.failure = fmt::format("event buffer exceeded {} bytes without an event end", limit);
    out.buffered = limit;  // full, which is why the next byte was refused
  };
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) {
      if (text.size() - start > limit) {
        give_up();
      } else {
        out.buffered = text.size() - start;
      }
      return out;
    }
    if (end + 2 - start > limit) {
      give_up();
      return out;
    }
    const std::string_view event = text.substr(start, end - start);
    for (std::size_t line_start = 0;;) {
      const std::size_t line_end = event.find('\n', line_start);
      std::string_view line = event.substr(line_start, line_end - line_start);
      if (line_end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        if (auto parsed = read_sse_event(trim_white_space(line.substr(5)))) {
          out.events.push_back(std::move(*parsed));
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 1;
    }
    start = end + 2;
  }
}

void check_event_text(std::string_view input) {
  const Findings f("event_text", input);
  std::string_view body = input;
  std::size_t limit = 64;
  unsigned cut_seed = 0;
  if (input.size() > 2) {
    const auto bound_byte = static_cast<unsigned char>(input[input.size() - 2]);
    cut_seed = static_cast<unsigned char>(input.back());
    limit = bound_byte == 0xFF ? kEventBufferLimit : 2 + std::size_t{bound_byte} * 4;
    body.remove_suffix(2);
  }

  std::vector<std::vector<std::string_view>> cuttings;
  cuttings.push_back({body});
  {
    std::minstd_rand rng(cut_seed + 1);
    std::vector<std::size_t> cuts{0, body.size()};
    const unsigned count = rng() % 8;
    for (unsigned k = 0; k < count && !body.empty(); ++k) cuts.push_back(rng() % body.size());
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> batches;
    for (std::size_t k = 1; k < cuts.size(); ++k) {
      if (cuts[k] > cuts[k - 1]) batches.push_back(body.substr(cuts[k - 1], cuts[k] - cuts[k - 1]));
    }
    cuttings.push_back(batches);
  }
  {
    std::vector<std::string_view> bytes;
    for (std::size_t k = 0; k < body.size(); ++k) bytes.push_back(body.substr(k, 1));
    cuttings.push_back(bytes);
  }

  const Decoded want_text = reference_decode(body);
  f.check(is_valid_utf8(want_text.text), "the reference decoding is not UTF-8");
  if (is_valid_utf8(body)) {
    f.check(want_text.text == body && want_text.held == 0,
            "valid UTF-8 did not come through unchanged");
  }
  const Outcome want = reference_events(want_text.text, limit);

  for (const auto& batches : cuttings) {
    const Decoded got_text = decode_in_batches(batches);
    f.check(got_text == want_text,
            "in {} batches the decoder gave \"{}\" holding {} bytes back; the reference \"{}\" "
            "holding {}",
            batches.size(), escaped(got_text.text), got_text.held, escaped(want_text.text),
            want_text.held);
    const Outcome got = feed_in_batches(f, batches, limit);
    f.check(got == want, "in {} batches (bound {}) EventText gave {}; the reference {}",
            batches.size(), limit, describe(got), describe(want));
  }
}

}  // namespace
}  // namespace nimbrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::fuzz::check_event_text(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
