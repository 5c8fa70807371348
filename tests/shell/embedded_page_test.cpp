/*
 * Checks the compiled-in table of page files against the built page in ui/dist. Every file on disk
 * must be found by its request path and decompress to identical bytes, and its recorded size and
 * content type must be right. The script hash from embedded_script_hash is recomputed here with
 * OpenSSL. decompress must fail with an error naming the path when either the stored stream or the
 * recorded size is wrong.
 */
#include "shell/embedded_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// The built page the table was generated from: ui/dist beside this source tree.
fs::path dist_dir() {
  // Three parent_path steps go from this file to tests/shell, then to tests, then to the source
  // root, so this relies on __FILE__ naming the source's real location.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "ui" / "dist";
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Binary mode keeps the bytes unchanged; a file that cannot be opened yields an empty string,
  // not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file of ui/dist by request path.
std::map<std::string, fs::path> dist_files() {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist_dir())) {
    if (entry.is_regular_file()) {
      // A request path is the relative path with forward slashes and a leading "/", e.g.
      // dist/assets/app.js becomes "/assets/app.js", the form find_embedded looks up.
      files.emplace("/" + entry.path().lexically_relative(dist_dir()).generic_string(), entry.path());
    }
  }
  return files;
}

TEST(EmbeddedPage, HoldsEveryBuiltFileByteIdentical) {
  const auto files = dist_files();
  ASSERT_FALSE(files.empty()) << "no built page at " << dist_dir();
  // Equal counts, together with every disk file being found below, mean the table holds no extra
  // files.
  ASSERT_EQ(embedded_files().size(), files.size());
  for (const auto& [path, on_disk] : files) {
    SCOPED_TRACE(path);
    const EmbeddedFile* file = find_embedded(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path, path);
    const auto bytes = decompress(*file);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // The recorded size must equal the decompressed length; the corrupt-data test relies on this
    // when it shifts the size by one.
    EXPECT_EQ(file->size, bytes->size());
    EXPECT_TRUE(*bytes == read_bytes(on_disk));
  }
}

// The shell serves the page on one origin; the window opens /index.html,
// which loads one module script, one stylesheet and names one icon.
TEST(EmbeddedPage, IsTheFourFilesOfThePageWithTheirContentTypes) {
  // A multiset, so a second file of one kind shows up as a duplicate and fails the final
  // comparison.
  std::multiset<std::string> kinds;
  for (const EmbeddedFile& file : embedded_files()) {
    SCOPED_TRACE(std::string(file.path));
    const std::string path(file.path);
    if (path == "/index.html") {
      EXPECT_EQ(file.content_type, "text/html");
      kinds.insert("page");
    } else if (path.starts_with("/assets/") && path.ends_with(".js")) {
      EXPECT_EQ(file.content_type, "text/javascript");
      kinds.insert("script");
    } else if (path.starts_with("/assets/") && path.ends_with(".css")) {
      EXPECT_EQ(file.content_type, "text/css");
      kinds.insert("stylesheet");
    } else if (path.find('/', 1) == std::string::npos && path.ends_with(".svg")) {
      EXPECT_EQ(file.content_type, "image/svg+xml");
      kinds.insert("icon");
    } else {
      ADD_FAILURE() << "unexpected file in the built page";
    }
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"icon", "page", "script", "stylesheet"}));

  // index.html names exactly the embedded script, stylesheet and icon.
  const auto html = decompress(*find_embedded("/index.html"));
  ASSERT_TRUE(html.has_value()) << html.error();
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  for (const EmbeddedFile& file : embedded_files()) {
    if (file.path == "/index.html") continue;
    // Each path is searched with double quotes on both sides, so it must appear in index.html as a
    // whole quoted attribute value.
    EXPECT_NE(html->find("\"" + std::string(file.path) + "\""), std::string::npos) << file.path;
  }
}

// The hash that travels with the table is the SHA-256 of the page's script,
// in the quoted form a content-security policy names it by.
TEST(EmbeddedPage, CarriesTheHashOfItsScript) {
  const EmbeddedFile* script = nullptr;
  for (const EmbeddedFile& file : embedded_files()) {
    // If several scripts matched, the last would be kept; the previous test allows exactly one.
    if (file.content_type == "text/javascript") script = &file;
  }
  ASSERT_NE(script, nullptr);
  const auto bytes = decompress(*script);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
  // Base64 of the 32-byte digest is 44 characters, and EVP_EncodeBlock adds a terminating NUL,
  // hence 45.
  unsigned char base64[45];
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  const std::string expected = "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
  EXPECT_EQ(embedded_script_hash(), expected);
  // 53 = 8 for "'sha256-" + 44 base64 characters + 1 for the closing quote.
  EXPECT_EQ(embedded_script_hash().size(), 53u);
}

TEST(EmbeddedPage, LooksUpRequestPaths) {
  const EmbeddedFile* index = find_embedded("/index.html");
  ASSERT_NE(index, nullptr);
  // "/" resolves to the very same entry as "/index.html".
  EXPECT_EQ(find_embedded("/"), index);

  // Lookup is exact. There is no case folding, no trailing slash, no resolving of "..", and no
  // match for an empty path, a path without its leading slash or a bare folder.
  for (const char* unknown : {"", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/assets/",
                              "/assets/missing.js", "/../index.html", "/zzz"}) {
    EXPECT_EQ(find_embedded(unknown), nullptr) << unknown;
  }
}

TEST(EmbeddedPage, ReportsCorruptData) {
  const EmbeddedFile& real = *find_embedded("/index.html");
  const std::string garbage = "this is not a brotli stream";
  const auto* raw = reinterpret_cast<const unsigned char*>(garbage.data());

  struct Case {
    const char* name;
    EmbeddedFile file;
  };
  // Each case keeps the real path and type but breaks either the stream or the recorded size; a
  // size one off in either direction must fail, so the length is checked exactly, not as a bound.
  const Case cases[] = {
      {"garbage", {real.path, real.content_type, {raw, garbage.size()}, real.size}},
      {"truncated", {real.path, real.content_type, real.compressed.first(real.compressed.size() / 2), real.size}},
      {"longer than recorded", {real.path, real.content_type, real.compressed, real.size - 1}},
      {"shorter than recorded", {real.path, real.content_type, real.compressed, real.size + 1}},
  };
  for (const Case& c : cases) {
    const auto result = decompress(c.file);
    ASSERT_FALSE(result.has_value()) << c.name;
    // The error starts with the file's path and ": ", so a failure names the file it came from.
    EXPECT_TRUE(result.error().starts_with("/index.html: ")) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace nimbrel
