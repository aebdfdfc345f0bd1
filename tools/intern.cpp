// intern.cpp - a fast hash of byte strings and the table that interns them.
#include "intern.h"

#include <cstring>

namespace sptrace {

namespace {
// Hashes byte strings in 8-byte words and gives each distinct key an id, counting from 0 in order
// of first sight. Key bytes lie end to end in arena, with their bounds in offsets; a slot packs
// the upper half of the hash with the id plus one. find and intern probe alike, from the low hash
// bits onwards to the first empty slot, where find gives up and intern adds the key.
inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t mix(uint64_t a, uint64_t b) {
  // The two halves of the 128-bit product are folded together, so the high bits also affect the
  // result.
  __uint128_t m = __uint128_t(a ^ 0xa0761d6478bd642fULL) * (b ^ 0xe7037ed1a0b428dbULL);
  return uint64_t(m) ^ uint64_t(m >> 64);
}
}  // namespace

uint64_t hash_bytes(const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t h = 0x8ebc6af09c88c6e3ULL ^ n;
  if (n >= 64) {
    // Four independent lanes keep the multipliers busy on long keys.
    uint64_t a = h, b = h ^ 0x589965cc75374cc3ULL, c = h ^ 0x1d8e4e27c47d124fULL, d = h ^ 0x9e3779b97f4a7c15ULL;
    do {
      a = mix(load64(p) ^ a, load64(p + 8));
      b = mix(load64(p + 16) ^ b, load64(p + 24));
      c = mix(load64(p + 32) ^ c, load64(p + 40));
      d = mix(load64(p + 48) ^ d, load64(p + 56));
      p += 64;
      n -= 64;
    } while (n >= 64);
    h = mix(a ^ c, b ^ d);
  }
  while (n >= 16) {
    h = mix(load64(p) ^ h, load64(p + 8));
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mix(load64(p) ^ h, 0x589965cc75374cc3ULL);
    p += 8;
    n -= 8;
  }
  if (n) {
    // The last 1 to 7 bytes are padded with zeros. Keys that differ only in trailing zero bytes
    // still start from different seeds, as the length is in h.
    uint64_t t = 0;
    std::memcpy(&t, p, n);
    h = mix(t ^ h, 0x1d8e4e27c47d124fULL);
  }
  return mix(h, 0x9e3779b97f4a7c15ULL);
}

// The slot count must stay a power of two, since it less one is the probe mask. The leading 0 in
// offsets is where key 0 starts.
intern_table::intern_table() : slots(1024, 0), offsets(1, 0) {}

uint32_t intern_table::find(std::string_view key) const {
  const uint64_t h = hash_bytes(key.data(), key.size());
  const uint64_t tag = h >> 32;
  const size_t mask = slots.size() - 1;
  // The loop ends because the table always keeps empty slots.
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots[i];
    if (s == 0) return UINT32_MAX;
    if ((s >> 32) == tag && this->key(uint32_t(s) - 1) == key) return uint32_t(s) - 1;
  }
}

uint32_t intern_table::intern(std::string_view key) {
  const uint64_t h = hash_bytes(key.data(), key.size());
  const uint64_t tag = h >> 32;
  size_t mask = slots.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots[i];
    if (s == 0) {
      const uint32_t id = uint32_t(offsets.size() - 1);
      arena.append(key);
      offsets.push_back(arena.size());
      // Id 0 is stored as 1, so a used slot is never 0, the mark of an empty one.
      slots[i] = tag << 32 | (uint64_t(id) + 1);
      // With 1024 slots, id 511 gives 1024 and stays; id 512 gives 1026 and doubles the table.
      if ((id + 1) * 2 > slots.size()) {
        // Keep the table at most half full.
        std::vector<uint64_t> bigger(slots.size() * 2, 0);
        size_t m = bigger.size() - 1;
        for (uint64_t e : slots) {
          if (!e) continue;
          uint32_t eid = uint32_t(e) - 1;
          std::string_view k = this->key(eid);
          // The slot kept only the upper 32 bits of the hash, so the low bits for the new position
          // are computed again from the key.
          size_t j = size_t(hash_bytes(k.data(), k.size())) & m;
          while (bigger[j]) j = (j + 1) & m;
          bigger[j] = e;
        }
        slots.swap(bigger);
      }
      return id;
    }
    if ((s >> 32) == tag) {
      const uint32_t id = uint32_t(s) - 1;
      if (this->key(id) == key) return id;
    }
  }
}

}  // namespace sptrace
