/*
 * Implements PathSet as a linear-probing hash table over one append-only byte buffer. Insert
 * appends a length-prefixed key and places a slot holding the hash's top bits with the entry
 * offset plus one. Lookups start at hash & mask and skip slots whose tag differs before comparing
 * bytes. The cursor overload first tries the entry just after its previous hit. The table doubles
 * before it would pass half full, so every probe meets an empty slot.
 */
#include "scanner/path_set.h"

#include <cstring>
#include <functional>

namespace nimbrel {
namespace {

std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

bool PathSet::contains(std::string_view key) const { return find(key) != std::string::npos; }

bool PathSet::contains(std::string_view key, Cursor& cursor) const {
  // The expected entry is tried first; on a mismatch a full probe decides, so the answer never
  // depends on the cursor.
  std::size_t offset = cursor.offset_;
  if (!entry_is(offset, key)) {
    offset = find(key);
    if (offset == std::string::npos) return false;
  }
  // The next lookup then expects the entry inserted right after this one.
  cursor.offset_ = entry_end(offset);
  return true;
}

bool PathSet::insert(std::string_view key) {
  if (find(key) != std::string::npos) return false;
  // Growing before placing keeps the table at most half full: the first insert creates 64 slots,
  // and the 33rd doubles them to 128.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  // Keys are paths that a listing produced, so at most a few KiB each, and
  // 40 bits of offset reach a terabyte of them: neither limit can be met.
  const std::size_t offset = entries_.size();
  const auto length = static_cast<std::uint32_t>(key.size());
  // The length is stored in host byte order; entry_is, entry_end and grow read it back with
  // memcpy, so no alignment is needed.
  entries_.append(reinterpret_cast<const char*>(&length), sizeof length);
  entries_.append(key);
  place(hash_of(key), offset);
  ++count_;
  return true;
}

void PathSet::clear() {
  slots_.clear();
  entries_.clear();
  count_ = 0;
}

std::size_t PathSet::find(std::string_view key) const {
  if (slots_.empty()) return std::string::npos;
  const std::uint64_t hash = hash_of(key);
  const std::uint64_t tag = hash >> kOffsetBits;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    // An empty slot ends the probe: keys are only removed all at once by clear(), so no later slot
    // can hold this key.
    if (slot == 0) return std::string::npos;
    if (slot >> kOffsetBits == tag) {
      const std::size_t offset = (slot & kOffsetMask) - 1;
      if (entry_is(offset, key)) return offset;
    }
  }
}

bool PathSet::entry_is(std::size_t offset, std::string_view key) const {
  // A cursor kept across a clear() may point anywhere; never read past the end.
  if (offset + sizeof(std::uint32_t) + key.size() > entries_.size()) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, entries_.data() + offset, sizeof length);
  return length == key.size() &&
         std::memcmp(entries_.data() + offset + sizeof length, key.data(), length) == 0;
}

std::size_t PathSet::entry_end(std::size_t offset) const {
  std::uint32_t length = 0;
  std::memcpy(&length, entries_.data() + offset, sizeof length);
  return offset + sizeof length + length;
}

void PathSet::place(std::uint64_t hash, std::size_t offset) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  // Adding 1 keeps an entry at offset 0 from reading as an empty slot.
  slots_[i] = (hash >> kOffsetBits << kOffsetBits) | (offset + 1);
}

void PathSet::grow() {
  // Each key is rehashed from the buffer because slots keep only the hash's top bits, not the low
  // bits that choose the position.
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    const std::size_t offset = (slot & kOffsetMask) - 1;
    std::uint32_t length = 0;
    std::memcpy(&length, entries_.data() + offset, sizeof length);
    place(hash_of(std::string_view(entries_.data() + offset + sizeof length, length)), offset);
  }
}

}  // namespace nimbrel
