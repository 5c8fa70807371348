#pragma once
// Reading a settled file whole and its SHA-256 (OpenSSL EVP). Functions
// only, safe on any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/regular_file.h"

namespace nimbrel {

using Sha256Digest = std::array<unsigned char, 32>;

// Two lowercase hexadecimal digits per byte, in byte order, no separators.
std::string hex_lower(std::span<const unsigned char> bytes);

// SHA-256 of bytes in one go; the error is OpenSSL's text.
std::expected<Sha256Digest, std::string> sha256(std::span<const unsigned char> bytes);

// read_whole_file_at followed by sha256: the scanner's read-and-hash step.
std::expected<Sha256Digest, std::string> read_and_hash_at(int dir_fd, const char* name);

}  // namespace nimbrel
