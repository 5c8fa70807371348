// Fuzz target of the settings-file reader. The input is the text of
// config.json, read by the strict NimbrelConfig reader and held against a
// plain DOM reading under the file's rules: an object whose known keys occur
// once each, with a value of their type (null is no value), unknown keys
// skipped whatever they hold, absent keys at their defaults; or an array of at
// most five values by position. Every record read, and one made of the input
// bytes, must be written in the file's form (two-space pretty print of the
// five keys in order, as nlohmann writes it) and read back as the same record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "finding.h"
#include "json_oracle.h"
#include "store/config.h"

namespace nimbrel::fuzz {
namespace {

constexpr std::string_view kKeys[] = {"hub_url", "folders", "show_in_dock", "autostart",
                                      "debug_logging"};

std::optional<NimbrelConfig> reference_config(const DomReading& dom) {
  const json& top = dom.value;
  if (dom.is_overflow(top)) return std::nullopt;
  std::vector<const json*> slots(std::size(kKeys), nullptr);
  if (top.is_object()) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::string key(kKeys[i]);
      if (dom.duplicated("", key)) return std::nullopt;
      if (const auto it = top.find(key); it != top.end()) slots[i] = &*it;
    }
  } else if (top.is_array()) {
    if (top.size() > slots.size()) return std::nullopt;
    for (std::size_t i = 0; i < top.size(); ++i) slots[i] = &top[i];
  } else {
    return std::nullopt;
  }

  NimbrelConfig config;
  if (const json* v = slots[0]) {
    if (!v->is_string()) return std::nullopt;
    config.hub_url = v->get<std::string>();
  }
  if (const json* v = slots[1]) {
    if (!v->is_array() || dom.is_overflow(*v)) return std::nullopt;
    for (const auto& folder : *v) {
      if (!folder.is_string()) return std::nullopt;
      config.folders.push_back(folder.get<std::string>());
    }
  }
  bool* flags[] = {&config.show_in_dock, &config.autostart, &config.debug_logging};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    if (const json* v = slots[2 + i]) {
      if (!v->is_boolean()) return std::nullopt;
      *flags[i] = v->get<bool>();
    }
  }
  return config;
}

auto describe(const NimbrelConfig& c) {
  return lazy([&c] {
    std::string folders;
    for (const auto& folder : c.folders) folders += fmt::format(" \"{}\"", escape(folder));
    return fmt::format("hub_url \"{}\", folders [{} ], show_in_dock {}, autostart {}, "
                       "debug_logging {}",
                       escape(c.hub_url), folders, c.show_in_dock, c.autostart, c.debug_logging);
  });
}

// The written form by another writer: nlohmann's pretty print with an indent
// of two, which lays out keys, lists and escapes as the file's form asks.
std::string written_form(const NimbrelConfig& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hub_url"] = c.hub_url;
  out["folders"] = c.folders;
  out["show_in_dock"] = c.show_in_dock;
  out["autostart"] = c.autostart;
  out["debug_logging"] = c.debug_logging;
  return out.dump(2);
}

void check_round_trip(const Findings& f, const NimbrelConfig& config, std::string_view origin) {
  const std::string text = serialize_config(config);
  const std::string want = written_form(config);
  f.check(text == want, "{}: written as\n{}\ninstead of\n{}", origin, escaped(text),
          escaped(want));
  const auto back = parse_config(text);
  if (!back) f.fail(fmt::format("{}: the written record does not read back: {}", origin,
                                escape(back.error())));
  f.check(*back == config, "{}: {} read back as {}", origin, describe(config), describe(*back));
}

// A record made of the input bytes: the flags from the first byte, the texts
// from the rest, made well-formed UTF-8 (the window only sends such text) and
// split at 0x1f into the hub URL and the folders.
NimbrelConfig config_of_bytes(std::string_view input) {
  NimbrelConfig config;
  if (input.empty()) return config;
  const auto bits = static_cast<unsigned char>(input.front());
  config.show_in_dock = (bits & 1) != 0;
  config.autostart = (bits & 2) != 0;
  config.debug_logging = (bits & 4) != 0;
  const std::string text = lossy_utf8(input.substr(1));
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\x1f', start);
    std::string piece = text.substr(start, end - start);
    if (first) {
      config.hub_url = std::move(piece);
      first = false;
    } else {
      config.folders.push_back(std::move(piece));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return config;
}

void check_settings(std::string_view input) {
  const Findings f("settings", input);
  const auto dom = read_dom(f, input);
  const auto want = dom ? reference_config(*dom) : std::nullopt;
  const auto got = parse_config(input);
  if (got.has_value() != want.has_value()) {
    f.fail(fmt::format("the reader {} the input, the reference reading {} it{}",
                       got ? "accepts" : "refuses", want ? "accepts" : "refuses",
                       got ? "" : fmt::format(" (reader: {})", escaped(got.error()))));
  }
  if (got) {
    f.check(*got == *want, "the reader gave {}; the reference {}", describe(*got),
            describe(*want));
    check_round_trip(f, *got, "the record read");
  } else {
    f.check(placed_error(got.error()), "error text without its place: {}", escaped(got.error()));
  }
  check_round_trip(f, config_of_bytes(input), "the record of the input bytes");
}

}  // namespace
}  // namespace nimbrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::fuzz::check_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
