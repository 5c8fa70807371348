/*
 * Checks the digest helpers from scanner/file_digest.h: hex_lower turns bytes into text, sha256
 * hashes a byte span, and read_whole_file_at and read_and_hash_at read a file by name relative to
 * an open directory descriptor. The fixture opens the sandbox root once as that descriptor, and
 * each test writes its files under the same root.
 */
#include "scanner/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace nimbrel {
namespace {

// Views the characters of a string as unsigned bytes without copying, so string literals can be
// passed to sha256.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(HexLower, TwoLowercaseDigitsPerByteInOrder) {
  // Covers a leading zero nibble (0x0F gives "0f"), both extremes and an ordinary byte, so dropped
  // padding or uppercase output fails.
  const std::vector<unsigned char> bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_lower(*sha256(bytes_of(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(*sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ReadWholeFileTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    // O_DIRECTORY makes the open fail unless the root is a directory. Every *_at call then
    // resolves names against this descriptor.
    dir_fd_ = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    ::close(dir_fd_);
    SandboxedTest::TearDown();
  }
  int dir_fd_ = -1;
};

TEST_F(ReadWholeFileTest, ReadsEveryByteOfFilesOfAnySize) {
  // The sizes are empty, one byte, exactly 65536 and 204807, which is not a multiple of 1024.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536},
                           std::size_t{200 * 1024 + 7}}) {
    std::string content(size, '\0');
    // The bytes vary with the position, for example index 1 gives 38, so a reordered, dropped or
    // repeated chunk changes the content.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    write_file("f.gcd", content);
    const auto read = read_whole_file_at(dir_fd_, "f.gcd");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read->begin(), read->end()), content) << size;
    // The hashing reader must agree with hashing the same bytes in memory.
    EXPECT_EQ(*read_and_hash_at(dir_fd_, "f.gcd"), *sha256(bytes_of(content)));
  }
}

TEST_F(ReadWholeFileTest, RefusesWhatIsNotARegularFile) {
  write_file("target", "abc");
  std::filesystem::create_directory(root() / "dir.gcd");
  // The link points at a regular file, so it is refused because it is a link, not because its
  // target is.
  std::filesystem::create_symlink(root() / "target", root() / "link.gcd");
  ASSERT_EQ(::mkfifo((root() / "pipe.gcd").c_str(), 0600), 0);
  for (const char* name : {"dir.gcd", "link.gcd", "pipe.gcd", "missing.gcd"}) {
    const auto read = read_whole_file_at(dir_fd_, name);
    ASSERT_FALSE(read) << name;
    EXPECT_FALSE(read.error().empty());
  }
}

}  // namespace
}  // namespace nimbrel
