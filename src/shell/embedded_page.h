#pragma once
// The built web page (ui/dist), compiled into the program Brotli-compressed.
// tools/embed_page generates the table at build time; this library needs no
// GTK so the table can be checked without a display. Any thread may use it:
// the table is constant and decompress() keeps no state between calls.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

struct EmbeddedFile {
  std::string_view path;          // request path, e.g. "/index.html", "/assets/index-1a2b.js"
  std::string_view content_type;  // e.g. "text/javascript"; module scripts need exactly that
  std::span<const unsigned char> compressed;  // one Brotli stream
  std::size_t size = 0;           // bytes after decompression
};

// Every embedded file, sorted by path. Defined in the generated source.
std::span<const EmbeddedFile> embedded_files();

// The SHA-256 of the page's one script as a content-security policy names
// it: 'sha256-' and the digest in base64, quoted (53 characters). Defined in
// the generated source.
std::string_view embedded_script_hash();

// The file answering a request path (the path alone: no scheme, host, query
// or fragment). "/" is the page itself, "/index.html". Null when unknown.
const EmbeddedFile* find_embedded(std::string_view path);

// The original bytes of one file. Decompressed per request rather than kept:
// the page is read a handful of times per run.
std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

}  // namespace nimbrel
