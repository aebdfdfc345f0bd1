// Block decompressor, safe on any bytes.
//
// Every value of the block is checked before it moves a byte: the stored
// length against the payload, each control word and token against the bytes
// left, each match against "Where matches stand" (lzblock.h), and each table
// entry against the output written so far, since the position table is never
// cleared and may hold anything. The checks are one or two comparisons per
// token or per run of literals, never one per byte; a block that fails one is
// rejected with result 0.
#include <bit>

#include "lzb_bytes.h"
#include "lzblock.h"

namespace {

using lzb::hash_index;
using lzb::load16;
using lzb::load32;

inline void copy8(unsigned char *d, const unsigned char *s) { std::memcpy(d, s, 8); }
inline void copy16(unsigned char *d, const unsigned char *s) { std::memcpy(d, s, 16); }

// Registers positions from..to (inclusive) of out in the position table. The
// caller guarantees to <= size - 4, so the 4-byte load stays in the output.
inline void register_range(decompress_state *state, unsigned char *out, size_t from, size_t to) {
  for (size_t p = from; p <= to; ++p) {
    const uint32_t h = hash_index(load32(out + p));
    state->position_table[h] = out + p;
    state->slot_markers[h] = 1;
  }
}

// Forward copy of n bytes from src, which lies at least 3 bytes before dst, in
// 4-byte moves at a step of 3: the first three bytes of each move are already
// final, so a source shorter than the run repeats. Writes at most 3 bytes past
// dst + n - 1, and reads only bytes before dst + n.
inline void copy_forward(unsigned char *dst, const unsigned char *src, size_t n) {
  size_t k = 0;
  do {
    uint32_t w;
    std::memcpy(&w, src + k, 4);
    std::memcpy(dst + k, &w, 4);
    k += 3;
  } while (k < n);
}

size_t lzb_decompress_core(const unsigned char *ip, size_t payload, unsigned char *out, size_t size,
                           decompress_state *state) {
  const unsigned char *const istart = ip;
  const unsigned char *const iend = ip + payload;
  unsigned char *op = out;
  unsigned char *const oend = out + size;
  // A match must start at or before size - 11 and end at or before size - 4.
  const size_t last_match_start = size >= 11 ? size - 11 : 0;
  const bool matches_allowed = size >= 11;
  size_t next_register = 0;  // one after the hash cursor
  uint32_t control = 1;

  while (op < oend) {
    if (control == 1) {
      if (iend - ip < 4) return 0;
      control = load32(ip);
      ip += 4;
      if (!(control & 0x80000000u)) return 0;
    }
    if (control & 1) {
      control >>= 1;
      const size_t pos = static_cast<size_t>(op - out);
      if (!matches_allowed || pos > last_match_start) return 0;
      if (iend - ip < 2) return 0;
      const uint32_t w = load16(ip);
      const uint32_t h = w >> 4;
      size_t len = w & 15;
      if (len != 0) {
        len += 2;
        ip += 2;
      } else {
        if (iend - ip < 3) return 0;
        len = ip[2];
        if (len < 18) return 0;
        ip += 3;
      }
      if (len > size - 4 - pos) return 0;
      const unsigned char *src = state->position_table[h];
      // The entry may be stale or arbitrary: it must name output written in
      // this call, at least three bytes back.
      const uintptr_t s = reinterpret_cast<uintptr_t>(src);
      if (s < reinterpret_cast<uintptr_t>(out) || s > reinterpret_cast<uintptr_t>(op) - 3) return 0;
      const size_t dist = static_cast<size_t>(op - src);
      if (static_cast<size_t>(oend - op) >= len + 16 && dist >= 8) {
        // Room for the overshoot of wide moves; each move reads final bytes.
        unsigned char *d = op;
        const unsigned char *sp = src;
        unsigned char *const end = op + len;
        if (dist >= 16) {
          do {
            copy16(d, sp);
            d += 16;
            sp += 16;
          } while (d < end);
        } else {
          do {
            copy8(d, sp);
            d += 8;
            sp += 8;
          } while (d < end);
        }
      } else {
        copy_forward(op, src, len);
      }
      op += len;
      // Item starts up to the match's first position are now final; the
      // positions inside the match are never registered.
      register_range(state, out, next_register, pos);
      next_register = pos + len;
    } else {
      // A run of literals: the zero flags below the next match flag or the
      // end of the control word, and no further than the end of the output
      // (the last group's unused flags are zero too).
      size_t k = static_cast<unsigned>(std::countr_zero(control));
      if (k > static_cast<size_t>(oend - op)) k = static_cast<size_t>(oend - op);
      control >>= k;
      if (static_cast<size_t>(iend - ip) < k) return 0;
      if (iend - ip >= 32 && oend - op >= 32) {
        copy16(op, ip);
        copy16(op + 16, ip + 16);
      } else {
        std::memcpy(op, ip, k);
      }
      ip += k;
      op += k;
      // Positions whose three bytes are written, but never past size - 4.
      const size_t pos = static_cast<size_t>(op - out);
      if (pos >= 3 && size >= 4) {
        const size_t upto = pos - 3 < size - 4 ? pos - 3 : size - 4;
        if (next_register <= upto) {
          register_range(state, out, next_register, upto);
          next_register = upto + 1;
        }
      }
    }
  }
  // The flags above the last item must be zero below bit 31 (left here as the
  // single remaining bit), and the payload is the stream itself, or 9 bytes
  // for a stream shorter than that.
  if (!std::has_single_bit(control)) return 0;
  const size_t consumed = static_cast<size_t>(ip - istart);
  if ((consumed < 9 ? 9 : consumed) != payload) return 0;
  return size;
}

}  // namespace

extern "C" size_t lzb_decompress(const void *block_v, void *out_v, decompress_state *state) {
  const unsigned char *block = static_cast<const unsigned char *>(block_v);
  unsigned char *out = static_cast<unsigned char *>(out_v);
  const size_t header = lzb_size_header(block);
  const size_t total = lzb_size_compressed(block);
  const size_t size = lzb_size_decompressed(block);
  size_t result = 0;
  if (size != 0 && total >= header) {
    const size_t payload = total - header;
    if (block[0] & 0x01) {
      result = lzb_decompress_core(block + header, payload, out, size, state);
    } else if (payload == size) {
      std::memcpy(out, block + header, size);
      result = size;
    }
  }
  state->trailing = 0;
  return result;
}
