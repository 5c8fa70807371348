/*
 * Tests read_release_manifest, which turns release JSON text into the version, notes, date and
 * this platform's download entry, and the text naming a missing platform. Errors come in two
 * kinds: text that does not parse passes on the JSON reader's own message, and JSON of the wrong
 * shape gives one fixed message.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(ReleaseManifest, ReadsTheVersionNotesDateAndThisMachinesEntry) {
  // The test expects the linux-x86_64 entry as this machine's; the windows entry and its extra
  // field are passed over.
  auto manifest = read_release_manifest(R"({
    "version": "1.6.0-rc.2+build.9",
    "notes": "Faster uploads",
    "pub_date": "2025-03-01T12:00:00Z",
    "platforms": {
      "windows-x86_64": {"url": "https://example.org/n.msi", "signature": "c2ln", "extra": 1},
      "linux-x86_64": {"url": "https://example.org/nimbrel", "signature": "c2lnbmF0dXJl"}
    }
  })");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version_text, "1.6.0-rc.2+build.9");
  // The version text keeps its suffixes, while the parsed version puts the part after - in the
  // prerelease and the part after + in the build.
  EXPECT_EQ(manifest->version, (SemanticVersion{1, 6, 0, "rc.2", "build.9"}));
  EXPECT_EQ(manifest->notes, "Faster uploads");
  EXPECT_EQ(manifest->pub_date, "2025-03-01T12:00:00Z");
  ASSERT_TRUE(manifest->platform);
  EXPECT_EQ(manifest->platform->url, "https://example.org/nimbrel");
  EXPECT_EQ(manifest->platform->signature, "c2lnbmF0dXJl");
}

TEST(ReleaseManifest, NotesDateAndThisPlatformMayBeLeftOut) {
  // Another platform's entry is not checked: its url is a number, yet the manifest is read, with
  // no entry for this platform.
  auto manifest = read_release_manifest(
      R"({"version": "2.0.0", "platforms": {"windows-x86_64": {"url": 1}}})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->notes, "");
  EXPECT_EQ(manifest->pub_date, "");
  EXPECT_FALSE(manifest->platform);
}

TEST(ReleaseManifest, JsonOfAnotherShapeIsNoValidRelease) {
  // A version must be a string of three numbers with no prefix, platforms an object, notes and
  // pub_date strings when present, and this platform's entry an object with string url and
  // signature.
  const char* manifests[] = {
      R"([])",
      R"("1.6.0")",
      R"({})",
      R"({"platforms": {}})",
      R"({"version": "1.6.0"})",
      R"({"version": 1.6, "platforms": {}})",
      R"({"version": "1.6", "platforms": {}})",
      R"({"version": "v1.6.0", "platforms": {}})",
      R"({"version": "1.6.0", "platforms": []})",
      R"({"version": "1.6.0", "notes": null, "platforms": {}})",
      R"({"version": "1.6.0", "pub_date": 20250301, "platforms": {}})",
      R"({"version": "1.6.0", "platforms": {"linux-x86_64": "https://example.org/n"}})",
      R"({"version": "1.6.0", "platforms": {"linux-x86_64": {"url": "https://example.org/n"}}})",
      R"({"version": "1.6.0", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})",
      R"({"version": "1.6.0", "platforms": {"linux-x86_64": {"url": null, "signature": "c2ln"}}})",
  };
  for (const char* text : manifests) {
    auto manifest = read_release_manifest(text);
    ASSERT_FALSE(manifest) << text;
    EXPECT_EQ(manifest.error(), "Could not fetch a valid release JSON from the remote") << text;
  }
}

TEST(ReleaseManifest, TextThatIsNotJsonGivesTheReadersMessageAndPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<html>Not Found</html>",
       "syntax error while parsing value - invalid literal; last read: '<' at line 1 column 0"},
      {"{\"version\": \"1.6.0\",\n  \"platforms\": {}",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 2 "
       "column 17"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto manifest = read_release_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
}

TEST(ReleaseManifest, PlatformNotFoundText) {
  EXPECT_EQ(platform_not_found_text("linux-x86_64"),
            "the platform `linux-x86_64` was not found in the response `platforms` object");
}

}  // namespace
}  // namespace nimbrel
