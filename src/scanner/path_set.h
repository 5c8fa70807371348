#pragma once
// A set of path keys built for the scanner's hottest test, "was this listed
// entry already processed?", which every pass asks of every entry of every
// monitored folder. Used by the scanner thread alone.
//
// Keys are kept in insertion order in one contiguous buffer, indexed by an
// open-addressing table. A folder's listing comes back in the same order
// pass after pass, and its entries were processed in listing order, so a
// lookup that carries a Cursor first compares the key with the entry that
// followed its previous hit and probes the table only when that is not it.
// A pass over a folder of processed entries then reads the buffer front to
// back instead of taking several cache misses per entry in a node-based set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

class PathSet {
 public:
  // Where the next lookup of one listing expects its key; start a new one
  // for each listing.
  class Cursor {
    friend class PathSet;
    std::size_t offset_ = 0;
  };

  bool contains(std::string_view key) const;
  // Same answer as contains(key); moves the cursor past a hit.
  bool contains(std::string_view key, Cursor& cursor) const;
  // Adds key; false when it was already there.
  bool insert(std::string_view key);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();

 private:
  // A slot holds the top bits of the key's hash (to skip most comparisons
  // without touching the buffer) and the entry's offset + 1; 0 is empty.
  static constexpr int kOffsetBits = 40;
  static constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

  // Offset of key's entry in the buffer, or npos.
  std::size_t find(std::string_view key) const;
  bool entry_is(std::size_t offset, std::string_view key) const;
  std::size_t entry_end(std::size_t offset) const;
  void place(std::uint64_t hash, std::size_t offset);
  void grow();

  std::vector<std::uint64_t> slots_;  // size a power of two, at most half full
  std::string entries_;               // per key: 4-byte length, then the bytes
  std::size_t count_ = 0;
};

}  // namespace nimbrel
