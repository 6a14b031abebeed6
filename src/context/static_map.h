// Read-only maps generated at build time: a perfect hash over the keys picks
// one slot, and one comparison of the key's bytes decides. A lookup allocates
// nothing and takes constant time. tools/embed_web_assets.py builds the
// tables with the same hash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::context {

struct StaticDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

template <class V>
struct StaticEntry {
  std::string_view key;
  V value;
};

struct StaticMapHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr std::uint64_t static_map_mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// FNV-1a over the key, seeded, spread by two SplitMix64 finalisers.
constexpr StaticMapHash static_map_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ seed;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ull;
  }
  const std::uint64_t a = static_map_mix(h);
  const std::uint64_t b = static_map_mix(a ^ 0x9E3779B97F4A7C15ull);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

template <class V>
class StaticMap {
 public:
  constexpr StaticMap() = default;
  constexpr StaticMap(std::uint64_t seed, std::span<const StaticDisplacement> displacements,
                      std::span<const StaticEntry<V>> entries)
      : seed_(seed), displacements_(displacements), entries_(entries) {}

  // The value stored under exactly these bytes, or null.
  const V* find(std::string_view key) const {
    if (entries_.empty() || displacements_.empty()) return nullptr;
    const StaticMapHash h = static_map_hash(key, seed_);
    const StaticDisplacement& d = displacements_[h.bucket % displacements_.size()];
    const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps like the generator's
    const StaticEntry<V>& entry = entries_[mixed % entries_.size()];
    return entry.key == key ? &entry.value : nullptr;
  }

  // Every entry once, in the table's fixed order.
  std::span<const StaticEntry<V>> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::uint64_t seed_ = 0;
  std::span<const StaticDisplacement> displacements_;
  std::span<const StaticEntry<V>> entries_;
};

}  // namespace qv::context
