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
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lzb {

// The numbers of the block format, each named once beside the line of the format description in
// lzblock.h that it comes from. The compressor and the decompressor both use these names.

// "short header, used when n <= 215:  [flag][total length: u8][n: u8]"
inline constexpr size_t kShortHeaderSize = 3;
inline constexpr size_t kShortHeaderMaxSize = 215;
// "long header,  used when n >= 216:  [flag][total length: u32][n: u32]"
inline constexpr size_t kLongHeaderSize = 9;
// "bit 0 (0x01)  1 = compressed (payload is a token stream), 0 = stored"
inline constexpr unsigned kFlagCompressed = 0x01;
// "bit 1 (0x02)  1 = long header (9 bytes), 0 = short header (3 bytes)"
inline constexpr unsigned kFlagLongHeader = 0x02;
// "bits 2-3      compression level, always 1 (0x04)" and "bit 6 always 1 (0x40)"
inline constexpr unsigned kFlagFixedBits = 0x04 | 0x40;
// "The payload counts at least 9 bytes"
inline constexpr size_t kMinPayload = 9;
// "A group is a 4-byte control word followed by the items it describes."
inline constexpr size_t kControlWordSize = 4;
// "Bit 31 is always 1; every group but the last has exactly 31 items"
inline constexpr uint32_t kControlBit31 = 0x80000000u;
inline constexpr size_t kItemsPerGroup = 31;
// "Code 1..15: a 2-byte token of length code + 2 (3..17)."
inline constexpr size_t kLengthCodeBias = 2;
inline constexpr size_t kMinMatchLength = 3;
inline constexpr size_t kMaxShortTokenLength = 17;
// "Code 0: a 3-byte token whose third byte is the length (18..255)."
inline constexpr size_t kLongTokenSize = 3;
inline constexpr size_t kMinLongTokenLength = 18;
inline constexpr size_t kMaxMatchLength = 255;
// "copies from Q, the greatest item start with Q <= P - 3" ... "P - Q >= 3"
inline constexpr size_t kMinMatchDistance = 3;
// "A match starts at P <= n - 11"
inline constexpr size_t kMatchStartMargin = 11;
// "and ends with P + length <= n - 4" ... "the last 4 bytes are always literals"
inline constexpr size_t kLastLiterals = 4;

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
