/*
 * Finds a page file compiled into the program by its request path and restores its original bytes.
 * The lookup is a binary search over the table, so the table must stay sorted by path.
 * Decompression makes a single Brotli call into a buffer sized from the file's recorded original
 * size. Each outcome of that call becomes its own error text, naming the file.
 */
#include "shell/embedded_page.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace nimbrel {
namespace {

// Lets the unique_ptr destroy the decoder on every return path of decompress, including the early
// error returns.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

const EmbeddedFile* find_embedded(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto files = embedded_files();
  // The search projects each entry onto its path. A hit still needs the equality check below,
  // because lower_bound returns the first path not less than the query, which may be a different
  // file.
  const auto it = std::ranges::lower_bound(files, path, {}, &EmbeddedFile::path);
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  Decoder decoder{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (!decoder) return std::unexpected(fmt::format("{}: cannot create a Brotli decoder", file.path));

  // The original size is known, so the output goes straight into a string of
  // that size; a stream that wants more room than that is corrupt.
  std::string out(file.size, '\0');
  std::size_t avail_in = file.compressed.size();
  const std::uint8_t* next_in = file.compressed.data();
  std::size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);

  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // SUCCESS with bytes left on either side means the recorded size and the stream disagree. A
      // shorter result leaves avail_out above zero, and trailing input leaves avail_in above zero.
      if (avail_out != 0 || avail_in != 0) {
        return std::unexpected(fmt::format("{}: decompressed to {} bytes, expected {}", file.path,
                                           file.size - avail_out, file.size));
      }
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return std::unexpected(
          fmt::format("{}: decompresses to more than the expected {} bytes", file.path, file.size));
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return std::unexpected(fmt::format("{}: the compressed data is truncated", file.path));
    case BROTLI_DECODER_RESULT_ERROR:
      break;
  }
  return std::unexpected(fmt::format(
      "{}: {}", file.path, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
}

}  // namespace nimbrel
