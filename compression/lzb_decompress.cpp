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

using namespace lzb;  // byte access and the format's limits

inline void copy8(unsigned char *d, const unsigned char *s) { std::memcpy(d, s, 8); }
inline void copy16(unsigned char *d, const unsigned char *s) { std::memcpy(d, s, 16); }

// Registers the output position at p, whose first three bytes are the low
// three of the little-endian word v.
inline void register_at(decompress_state *state, const unsigned char *p, uint32_t v) {
  const uint32_t h = hash_index(v);
  state->position_table[h] = p;
  state->slot_markers[h] = 1;
}

inline void register_position(decompress_state *state, unsigned char *out, size_t p, uint32_t v) {
  register_at(state, out + p, v);
}

// Registering a position hashes its first three bytes from one 4-byte load.
constexpr size_t kHashedBytes = 3, kRegisterLoad = 4;
// The least distance of a match, as a difference of output pointers.
constexpr ptrdiff_t kMinBack = static_cast<ptrdiff_t>(kMinMatchDistance);

// Registers positions from..to (inclusive) from the output itself. The caller
// guarantees to <= size - kRegisterLoad, so the load stays in the output.
inline void register_from_output(decompress_state *state, unsigned char *out, size_t from, size_t to) {
  for (size_t p = from; p <= to; ++p) register_position(state, out, p, load32(out + p));
}

// Forward copy of n bytes from src, which lies at least kMinMatchDistance bytes before dst, in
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

// Copies a match of len bytes from dist >= 3 bytes back when at least
// len + 16 bytes of output remain: wide moves that may write up to 15 bytes
// past the match, each reading only bytes that are already final.
inline void copy_match_wide(unsigned char *op, size_t dist, size_t len) {
  const unsigned char *src = op - dist;
  unsigned char *const end = op + len;
  if (dist >= 16) {
    copy16(op, src);
    for (unsigned char *d = op + 16; d < end; d += 16) copy16(d, d - dist);
    return;
  }
  if (dist < 8) {
    // A short period: the first 8 bytes one by one, then 8-byte moves from
    // a whole number of periods back, at least 8 bytes.
    for (int j = 0; j < 8; ++j) op[j] = src[j];
    dist *= (8 + dist - 1) / dist;
  } else {
    copy8(op, src);
  }
  for (unsigned char *d = op + 8; d < end; d += 8) copy8(d, d - dist);
}

size_t lzb_decompress_core(const unsigned char *ip, size_t payload, unsigned char *out, size_t size,
                           decompress_state *state) {
  const unsigned char *const istart = ip;
  const unsigned char *const iend = ip + payload;
  unsigned char *op = out;
  unsigned char *const oend = out + size;
  // "Where matches stand": a match starts at or before size - 11 and ends at
  // or before size - 4, so a block of fewer than 11 bytes has none.
  const size_t last_match_start = size >= kMatchStartMargin ? size - kMatchStartMargin : 0;
  const bool matches_allowed = size >= kMatchStartMargin;
  uint32_t control = 1;
  const unsigned char **const table = state->position_table;
  unsigned char *const markers = state->slot_markers;

  // Fast loop, a whole control word at a time, while at least kFastOut
  // output bytes and kFastIn block bytes remain at its start: no item of the
  // group can then reach either end (31 items read at most 31 * 3 bytes plus
  // 32 for the wide literal move, and write at most 31 * 256 bytes with the
  // wide moves' overshoot), and every match of the group stands where
  // matches may, so the only checks left per item are the table entry's and
  // the token's.
  constexpr size_t kFastIn = kControlWordSize + kItemsPerGroup * kLongTokenSize + 32;
  constexpr size_t kFastOut = kItemsPerGroup * (kMaxMatchLength + 1) + 64;
  const unsigned char *const ifast = payload > kFastIn ? iend - kFastIn : istart;
  unsigned char *const ofast = size > kFastOut ? oend - kFastOut : out;
  size_t next_register = 0;  // one after the hash cursor
  for (;;) {
    unsigned char *reg = out + next_register;  // the same, as a pointer here
    // The fast loop also starts only 3 bytes in, so that "at least 3 bytes
    // back" is one unsigned comparison.
    while (op < ofast && ip < ifast && op - out >= kMinBack) {
      control = load32(ip);
      ip += kControlWordSize;
      if (!(control & kControlBit31)) return 0;
      do {
        if (control & 1) {
          control >>= 1;
          const uint32_t w = load32(ip);
          const uint32_t h = (w & 0xFFFF) >> 4;
          const uint32_t code = w & 15;
          // Both token forms without a branch (which the mix of short and long
          // matches would mispredict), and all checks of the item in one test:
          // the entry names output of this call at least 3 bytes back, and a
          // 3-byte token holds a length of 18 or more.
          const uint32_t is_long = static_cast<uint32_t>(code == 0);
          const size_t len = is_long ? (w >> 16) & 0xFF : code + kLengthCodeBias;
          ip += 2 + is_long;
          const unsigned char *src = table[h];
          // out <= src <= op - 3, as one unsigned comparison since op >= out + 3.
          const uintptr_t back = reinterpret_cast<uintptr_t>(op) - kMinMatchDistance;
          const unsigned bad =
              static_cast<unsigned>(back - reinterpret_cast<uintptr_t>(src) > back - reinterpret_cast<uintptr_t>(out)) |
              (is_long & static_cast<unsigned>(len < kMinLongTokenLength));
          if (bad) return 0;
          const size_t dist = static_cast<size_t>(op - src);
          // Register the item starts up to the match's first position. After a
          // run of literals, the last one or two of them are registered here,
          // from the two bytes before the match and the first of its source,
          // which the copy repeats (bytes in hand rather than bytes the copy has
          // only just stored). The match's first position itself repeats its
          // source's three bytes, so its hash index is the token's own h: the
          // source was registered under h in this call (the entry is checked
          // above), and its bytes have not changed since.
          if (reg < op) {
            const uint64_t around = load16(op - 2) | (static_cast<uint64_t>(load32(src)) << 16);
            if (reg + 2 <= op) register_at(state, op - 2, static_cast<uint32_t>(around));
            register_at(state, op - 1, static_cast<uint32_t>(around >> 8));
          }
          table[h] = op;
          markers[h] = 1;
          reg = op + len;  // positions inside the match are never registered
          if (dist >= 16) {
            // Most matches are shorter than 64 bytes: copy that much at once.
            copy16(op, src);
            copy16(op + 16, src + 16);
            copy16(op + 32, src + 32);
            copy16(op + 48, src + 48);
            if (len > 64) {
              for (unsigned char *d = op + 64; d < op + len; d += 32) {
                copy16(d, d - dist);
                copy16(d + 16, d + 16 - dist);
              }
            }
          } else {
            copy_match_wide(op, dist, len);
          }
          op += len;
        } else {
          const unsigned k = static_cast<unsigned>(std::countr_zero(control));
          control >>= k;
          copy16(op, ip);
          copy16(op + 16, ip + 16);
          unsigned char *const run = op;
          const unsigned char *const run_src = ip;
          ip += k;
          op += k;
          // Positions whose three bytes are now written; those inside the run
          // hash the literals from the block rather than from the output.
          unsigned char *p = reg;
          for (; p < run && p + kHashedBytes <= op; ++p) register_at(state, p, load32(p));
          for (; p + kHashedBytes <= op; ++p) register_at(state, p, load32(run_src + (p - run)));
          reg = p;
        }
      } while (control != 1);
    }
    next_register = static_cast<size_t>(reg - out);

    // The careful loop, for the ends of the block and the output: it hands
    // back to the fast loop at the next control word where that may go on.
    bool resume_fast = false;

    while (op < oend) {
      if (control == 1) {
        if (op < ofast && ip < ifast && op - out >= kMinBack) {
          resume_fast = true;
          break;
        }
        if (iend - ip < static_cast<ptrdiff_t>(kControlWordSize)) return 0;
        control = load32(ip);
        ip += kControlWordSize;
        if (!(control & kControlBit31)) return 0;
      }
      if (control & 1) {
        control >>= 1;
        const size_t pos = static_cast<size_t>(op - out);
        // At least 4 literals follow every match, so a token never ends the stream.
        if (!matches_allowed || pos > last_match_start || iend - ip < static_cast<ptrdiff_t>(kLastLiterals)) return 0;
        const uint32_t w = load16(ip);
        const uint32_t h = w >> 4;
        size_t len = w & 15;
        if (len != 0) {
          len += kLengthCodeBias;
          ip += 2;
        } else {
          len = ip[2];
          if (len < kMinLongTokenLength) return 0;
          ip += kLongTokenSize;
        }
        if (len > size - kLastLiterals - pos) return 0;
        // The entry may be stale or arbitrary: it must name output written in
        // this call, at least three bytes back.
        const unsigned char *src = state->position_table[h];
        const uintptr_t s = reinterpret_cast<uintptr_t>(src);
        if (s < reinterpret_cast<uintptr_t>(out) || s > reinterpret_cast<uintptr_t>(op) - kMinMatchDistance) return 0;
        const size_t dist = static_cast<size_t>(op - src);

        // Register the item starts up to the match's first position before the
        // copy, from bytes already in hand: the two bytes before the match and
        // the first bytes of its source, which the copy repeats. (This avoids
        // loading bytes that the copy has only just stored.) next_register is
        // never below pos - 2, and pos >= kMinMatchDistance.
        const uint64_t around = load16(op - 2) | (static_cast<uint64_t>(load32(src)) << 16);
        for (size_t p = next_register; p <= pos; ++p)
          register_position(state, out, p, static_cast<uint32_t>(around >> (8 * (p + 2 - pos))));
        next_register = pos + len;  // positions inside the match are never registered

        if (static_cast<size_t>(oend - op) >= len + 16) {
          copy_match_wide(op, dist, len);
        } else {
          copy_forward(op, src, len);
        }
        op += len;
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
        const size_t run_start = static_cast<size_t>(op - out);
        const unsigned char *const run_src = ip;
        ip += k;
        op += k;
        // Register positions whose three bytes are now written, never past
        // size - 4. Those inside the run hash the literals from the block,
        // not from the output just stored, when the block has a byte after
        // the run for the 4-byte load.
        const size_t pos = static_cast<size_t>(op - out);
        if (pos < kHashedBytes || size < kRegisterLoad) continue;
        const size_t upto = pos - kHashedBytes < size - kRegisterLoad ? pos - kHashedBytes : size - kRegisterLoad;
        if (next_register > upto) continue;
        size_t p = next_register;
        if (ip < iend) {
          for (; p < run_start && p <= upto; ++p) register_position(state, out, p, load32(out + p));
          for (; p <= upto; ++p) register_position(state, out, p, load32(run_src + (p - run_start)));
        } else {
          register_from_output(state, out, p, upto);
        }
        next_register = upto + 1;
      }
    }
    if (!resume_fast) break;
  }
  // The flags above the last item must be zero below bit 31 (left here as the
  // single remaining bit), and the payload is the stream itself, or 9 bytes
  // for a stream shorter than that.
  if (!std::has_single_bit(control)) return 0;
  const size_t consumed = static_cast<size_t>(ip - istart);
  if ((consumed < kMinPayload ? kMinPayload : consumed) != payload) return 0;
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
    if (block[0] & kFlagCompressed) {
      result = lzb_decompress_core(block + header, payload, out, size, state);
    } else if (payload == size) {
      std::memcpy(out, block + header, size);
      result = size;
    }
  }
  state->trailing = 0;
  return result;
}
