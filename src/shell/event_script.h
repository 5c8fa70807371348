#pragma once
// The script that hands one application event to the page:
// window.__nimbrel_event(name, payload). Pure text work, any thread.

#include <string>
#include <string_view>

namespace nimbrel {

// Both values are re-encoded as JSON, so only well-formed literals reach the
// page's script; a payload that is not JSON arrives as null.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace nimbrel
