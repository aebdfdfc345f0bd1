// Block compressor: one greedy pass with one candidate per hash index.
//
// The block it makes is fixed to the byte by the algorithm below (the block
// format in lzblock.h leaves the compressor no freedom); the optimisations
// here (cached first word, word-at-a-time match extension) change only how
// fast the same block is found.
#include <algorithm>

#include "lzb_bytes.h"
#include "lzblock.h"

namespace {

using namespace lzb;  // byte access and the format's limits

constexpr uint32_t kControlStart = kControlBit31;

// True when the k + 1 bytes p[0..k] are all equal.
inline bool all_equal(const unsigned char *p, unsigned k) {
  for (unsigned j = 1; j <= k; ++j)
    if (p[j] != p[0]) return false;
  return true;
}

void clear_positions(compress_state *state) {
  for (lzb_match_entry &e : state->match_table) e.position = 0;
}

// Length of the match at i against the candidate p whose first four bytes are
// already known equal: the first differing offset from 4 on, capped at
// maxlen (>= 7). Reads only data bytes before n.
inline size_t match_length(const unsigned char *src, size_t p, size_t i, size_t n, size_t maxlen) {
  const unsigned char *a = src + p;
  const unsigned char *b = src + i;
  const size_t avail = n - i;  // readable bytes from b on
  size_t k = 4;
  if (avail >= 255 + 8) {
    // Far from the end: 8-byte words up to the longest match stay inside
    // the data, so the only test per word is the comparison itself.
    for (;;) {
      const uint64_t diff = load64(a + k) ^ load64(b + k);
      if (diff != 0) return std::min(k + lzb::equal_bytes(diff), maxlen);
      k += 8;
      if (k >= maxlen) return maxlen;
    }
  }
  while (k < maxlen && k + 8 <= avail) {
    const uint64_t diff = load64(a + k) ^ load64(b + k);
    if (diff != 0) return std::min(k + lzb::equal_bytes(diff), maxlen);
    k += 8;
  }
  while (k < maxlen && a[k] == b[k]) ++k;
  return std::min(k, maxlen);
}

// Writes the token stream of n data bytes from dst on; returns its length
// (at least 9), or 0 when the incompressibility test gives up.
size_t lzb_compress_core(const unsigned char *src, unsigned char *dst, size_t n, compress_state *state) {
  lzb_match_entry *const table = state->match_table;
  unsigned char *op = dst + kControlWordSize;  // the first control slot is reserved
  unsigned char *slot = dst;
  uint32_t control = kControlStart;
  uint32_t literal_run = 0;
  size_t i = 0;

  if (n >= kMatchStartMargin) {
    const size_t limit = n - kMatchStartMargin;
    const size_t half = n / 2;
    while (i <= limit) {
      if (control & 1) {
        // 31 items since the slot was reserved: test, then close the group.
        const size_t out_len = static_cast<size_t>(op - dst);
        if (i > half && out_len > i - i / 32) return 0;
        store32(slot, (control >> 1) | kControlStart);
        slot = op;
        op += kControlWordSize;
        control = kControlStart;
      }
      const uint32_t v = load32(src + i);
      const uint32_t h = hash_index(v);
      const lzb_match_entry e = table[h];
      table[h].first_word = v;
      table[h].position = static_cast<uint32_t>(i);

      bool take = false;
      if (((e.first_word ^ v) & 0xFFFFFFu) == 0 && e.position != 0) {
        const size_t dist = i - e.position;
        // Distance 1 is taken only inside a run of one byte that the decoder
        // can copy from three back; distance 2 never.
        take = dist >= kMinMatchDistance || (dist == 1 && literal_run >= 3 && i >= 4 && all_equal(src + i - 3, 6));
      }
      if (!take) {
        *op++ = src[i];
        ++i;
        control >>= 1;
        ++literal_run;
        continue;
      }
      control = (control >> 1) | kControlStart;
      literal_run = 0;
      if (e.first_word != v) {
        store16(op, (h << 4) | (kMinMatchLength - kLengthCodeBias));
        op += 2;
        i += 3;
        continue;
      }
      const size_t maxlen = std::min(kMaxMatchLength, n - i - kLastLiterals);
      const size_t len = match_length(src, e.position, i, n, maxlen);
      if (len <= kMaxShortTokenLength) {
        store16(op, (h << 4) | static_cast<uint32_t>(len - kLengthCodeBias));
        op += 2;
      } else {
        // One 4-byte store; its zero fourth byte is overwritten by the
        // literals that always follow a match.
        store32(op, (h << 4) | (static_cast<uint32_t>(len) << 16));
        op += kLongTokenSize;
      }
      i += len;
    }
  }

  // The last items are literals, with no test.
  while (i < n) {
    if (control & 1) {
      store32(slot, (control >> 1) | kControlStart);
      slot = op;
      op += kControlWordSize;
      control = kControlStart;
    }
    *op++ = src[i++];
    control >>= 1;
  }
  control >>= std::countr_zero(control);
  store32(slot, (control >> 1) | kControlStart);
  const size_t out_len = static_cast<size_t>(op - dst);
  return out_len < kMinPayload ? kMinPayload : out_len;  // bytes up to the minimum are filler, left unwritten
}

}  // namespace

extern "C" size_t lzb_compress(const void *src_v, void *dst_v, size_t n, compress_state *state) {
  if (n == 0 || n > LZB_MAX_INPUT) return 0;
  const unsigned char *src = static_cast<const unsigned char *>(src_v);
  unsigned char *dst = static_cast<unsigned char *>(dst_v);
  const size_t header = n <= kShortHeaderMaxSize ? kShortHeaderSize : kLongHeaderSize;

  clear_positions(state);
  const size_t payload = lzb_compress_core(src, dst + header, n, state);
  size_t total;
  unsigned char flag;
  if (payload == 0) {
    std::memcpy(dst + header, src, n);
    total = header + n;
    flag = 0;
  } else {
    total = header + payload;
    flag = kFlagCompressed;
  }
  state->reserved = 0;
  if (header == kShortHeaderSize) {
    dst[1] = static_cast<unsigned char>(total);
    dst[2] = static_cast<unsigned char>(n);
  } else {
    flag |= kFlagLongHeader;
    store32(dst + 1, static_cast<uint32_t>(total));
    store32(dst + 5, static_cast<uint32_t>(n));
  }
  dst[0] = static_cast<unsigned char>(flag | kFlagFixedBits);
  return total;
}
