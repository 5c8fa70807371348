#pragma once
// The content-security policy sent with every file of the embedded page.
// Pure text, no GTK: any thread may build it.

#include <string>
#include <string_view>

namespace nimbrel {

// The policy for a page made of one script (named by script_hash, a quoted
// 'sha256-…' source), one stylesheet and an icon, all served from the page's
// own origin. Nothing else is allowed to load: no outside script, style,
// image, font, frame, connection, worker or plugin, and no form target.
std::string page_content_security_policy(std::string_view script_hash);

}  // namespace nimbrel
