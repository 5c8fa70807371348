// Build-time tool: compresses every file of the built page (ui/dist) with
// Brotli and writes a C++ source holding the table that src/shell serves the
// page from (see src/shell/embedded_page.h), together with the SHA-256 of
// the page's one script in the form a content-security policy names it.
//
//   embed_page <dist directory> <output .cpp>
//
// The output is written through a temporary file and a rename, so an
// interrupted build never leaves half a table behind.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

struct PageFile {
  std::string path;  // request path, "/" + path relative to the dist directory
  std::string_view content_type;
  std::vector<std::uint8_t> compressed;
  std::size_t size = 0;
  std::string hash_source;  // scripts only: 'sha256-<base64>'
};

// The script's SHA-256 as a policy's quoted hash source: 'sha256-' then the
// digest in base64 (44 characters) and the closing quote, 53 in all.
std::expected<std::string, std::string> script_hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 failed"));
  }
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64),
                                                      static_cast<std::size_t>(length)));
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The Content-Type the shell answers with. Module scripts are refused by
// WebKit unless served with a JavaScript type, hence text/javascript.
std::string_view content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".html", "text/html"},         {".htm", "text/html"},
      {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},           {".svg", "image/svg+xml"},
      {".json", "application/json"},  {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},        {".avif", "image/avif"},
      {".ico", "image/x-icon"},       {".woff", "font/woff"},
      {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
      {".otf", "font/otf"},           {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  const auto it = types.find(lower(file.extension().string()));
  return it == types.end() ? std::string_view{"application/octet-stream"} : it->second;
}

BrotliEncoderMode mode_for(std::string_view content_type) {
  if (content_type.starts_with("font/")) return BROTLI_MODE_FONT;
  if (content_type.starts_with("text/") || content_type.ends_with("json") ||
      content_type.ends_with("xml")) {
    return BROTLI_MODE_TEXT;
  }
  return BROTLI_MODE_GENERIC;
}

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
  // One read of the known size (an istreambuf_iterator copy draws a false
  // null-dereference warning from g++ 12 in optimised builds).
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), ec.message()));
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(const std::string& bytes,
                                                                BrotliEncoderMode mode) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  // The bound is 0 when the input is too large for a single call.
  if (out.empty()) return std::unexpected(std::string("input too large for Brotli"));
  std::size_t out_size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                            out.data()) == BROTLI_FALSE) {
    return std::unexpected(std::string("Brotli compression failed"));
  }
  out.resize(out_size);
  return out;
}

std::expected<std::vector<PageFile>, std::string> collect(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return std::unexpected(fmt::format("{} is not a directory; run `make ui` first", dist.string()));
  }
  std::vector<PageFile> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path relative = it->path().lexically_relative(dist);
    PageFile file;
    file.path = "/" + relative.generic_string();
    file.content_type = content_type_for(it->path());
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    file.size = bytes->size();
    if (file.content_type == "text/javascript") {
      auto hash = script_hash_source(*bytes);
      if (!hash) return std::unexpected(fmt::format("{}: {}", file.path, hash.error()));
      file.hash_source = std::move(*hash);
    }
    auto compressed = compress(*bytes, mode_for(file.content_type));
    if (!compressed) return std::unexpected(fmt::format("{}: {}", file.path, compressed.error()));
    file.compressed = std::move(*compressed);
    files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dist.string(), ec.message()));
  if (std::ranges::none_of(files, [](const PageFile& f) { return f.path == "/index.html"; })) {
    return std::unexpected(fmt::format("{} holds no index.html; run `make ui` first", dist.string()));
  }
  // The page is one module script; the policy names it by its hash.
  const auto scripts = std::ranges::count_if(files, [](const PageFile& f) { return !f.hash_source.empty(); });
  if (scripts != 1) {
    return std::unexpected(
        fmt::format("{} holds {} scripts; the page must be exactly one script", dist.string(), scripts));
  }
  // Sorted by path: find_embedded() searches the table by bisection.
  std::ranges::sort(files, {}, &PageFile::path);
  return files;
}

// A C++ string literal for a path or type; the page's names are plain ASCII,
// but escape anything else so the generated source always compiles.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<PageFile>& files) {
  std::string out;
  out += "// Generated by tools/embed_page from the built page; do not edit.\n";
  out += "#include \"shell/embedded_page.h\"\n\n";
  out += "namespace nimbrel {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PageFile& file = files[i];
    out += fmt::format("// {} ({} bytes, {} compressed)\n", file.path, file.size, file.compressed.size());
    // An empty array is not valid C++; a compressed stream is never empty,
    // but keep the generator safe on its own.
    out += fmt::format("constexpr unsigned char kData{}[{}] = {{", i, std::max<std::size_t>(file.compressed.size(), 1));
    for (std::size_t b = 0; b < file.compressed.size(); ++b) {
      out += (b % 20 == 0) ? "\n    " : " ";
      out += fmt::format("{},", file.compressed[b]);
    }
    out += "\n};\n\n";
  }
  out += "constexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PageFile& file = files[i];
    out += fmt::format("    {{{}, {}, {{kData{}, {}}}, {}}},\n", literal(file.path), literal(file.content_type), i,
                       file.compressed.size(), file.size);
  }
  out += "};\n\n}  // namespace\n\n";
  out += "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n";
  const auto script = std::ranges::find_if(files, [](const PageFile& f) { return !f.hash_source.empty(); });
  out += fmt::format("std::string_view embedded_script_hash() {{ return {}; }}\n\n", literal(script->hash_source));
  out += "}  // namespace nimbrel\n";
  return out;
}

std::expected<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  fs::path temp = target;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", temp.string()));
  }
  fs::rename(temp, target, ec);
  if (ec) return std::unexpected(fmt::format("cannot rename {} to {}: {}", temp.string(), target.string(), ec.message()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: embed_page <dist directory> <output .cpp>\n", stderr);
    return 2;
  }
  const auto files = collect(argv[1]);
  if (!files) {
    std::fputs(fmt::format("embed_page: {}\n", files.error()).c_str(), stderr);
    return 1;
  }
  if (auto written = write_atomically(argv[2], generate(*files)); !written) {
    std::fputs(fmt::format("embed_page: {}\n", written.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
