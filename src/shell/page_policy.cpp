#include "shell/page_policy.h"

#include <fmt/format.h>

namespace nimbrel {

std::string page_content_security_policy(std::string_view script_hash) {
  // default-src 'none' closes every fetch the page does not make: fonts,
  // connections (fetch, XMLHttpRequest, event sources, sockets), frames,
  // workers, plugins and media. The page's script, stylesheet and icon come
  // from its own origin ('self' is nimbrel://localhost). The script's hash
  // names the one script the page has; 'self' is what admits it, as a hash
  // admits a script file only together with an integrity attribute. With
  // neither 'unsafe-inline' nor 'unsafe-eval', no inline or evaluated script
  // runs. Inline style attributes stay refused too: the page sets its few
  // computed styles through the element's style object, which a policy does
  // not govern. The last three directives do not fall back to default-src.
  return fmt::format(
      "default-src 'none'; script-src 'self' {}; style-src 'self'; img-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      script_hash);
}

}  // namespace nimbrel
