/*
 * Checks that event_script builds a guarded call of window.__nimbrel_event from an event name and
 * a payload. The name becomes a JSON string. The payload is reparsed and written back as compact
 * JSON, so text that is not JSON arrives as null.
 */
#include "shell/event_script.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(EventScript, CallsThePageDispatcherWithJsonLiteralsOnly) {
  struct Case {
    const char* name;
    const char* payload;
    const char* args;
  };
  const Case cases[] = {
      {"files-changed", "null", R"("files-changed", null)"},
      {"files-changed", R"({"n": 2})", R"("files-changed", {"n":2})"},
      // Text that is not JSON, or tries to close the call, arrives as data.
      {"files-changed", "1); alert(1", R"("files-changed", null)"},
      {"x\"); alert(1); (\"", "\"</script>\"", R"("x\"); alert(1); (\"", "</script>")"},
      {"line\nbreak", "[1,2]", R"("line\nbreak", [1,2])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_script(c.name, c.payload),
              std::string("typeof window.__nimbrel_event === 'function' && window.__nimbrel_event(") +
                  c.args + ");")
        << c.name;
  }
}

}  // namespace
}  // namespace nimbrel
