/*
 * lzb_bytes.h - little-endian loads and stores and the hash index shared by
 * the block compressor and decompressor. Internal to the codec.
 *
 * Every unaligned access goes through memcpy, which compilers turn into one
 * plain load or store on x86-64; on a big-endian host the value is swapped so
 * that blocks stay little-endian.
 */
#ifndef LZB_BYTES_H
#define LZB_BYTES_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace lzb {

inline uint16_t load16(const unsigned char *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

inline uint32_t load32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store16(unsigned char *p, uint32_t v) {
  uint16_t w = static_cast<uint16_t>(v);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap16(w);
  std::memcpy(p, &w, 2);
}

inline void store32(unsigned char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

/* Hash index of a position from the little-endian word at it: only its low
 * three bytes reach the 12-bit result. */
inline uint32_t hash_index(uint32_t v) { return (v ^ (v >> 12)) & 0xFFFu; }

/* Number of equal leading bytes of two 64-bit little-endian words that differ. */
inline unsigned equal_bytes(uint64_t diff) { return static_cast<unsigned>(std::countr_zero(diff)) >> 3; }

}  // namespace lzb

#endif /* LZB_BYTES_H */
