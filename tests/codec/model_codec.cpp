/*
 * Turns bytes into a block of header and payload, and back. The payload mixes literals and
 * matches, each group of up to 31 led by a control word with one flag per item. A match names a
 * hash index, not an offset, so the decoder must rebuild the encoder's table from its own output:
 * which offsets are registered, and when, is part of the format.
 */
#include "model_codec.h"

#include <algorithm>

namespace model {
namespace {

using Bytes = std::vector<unsigned char>;

// Loads 4 bytes from p on (clamped to the vector so the model never reads
// outside it), little-endian, one byte at a time.
uint32_t read_le(const Bytes &v, size_t p) {
  uint32_t x = 0;
  for (int k = 0; k < 4; ++k)
    if (p + k < v.size()) x |= uint32_t(v[p + k]) << (8 * k);
  return x;
}

void put(Bytes &out, size_t at, uint32_t value, int bytes) {
  if (out.size() < at + bytes) out.resize(at + bytes);
  for (int k = 0; k < bytes; ++k) out[at + k] = (value >> (8 * k)) & 0xFF;
}

// Only the low 24 bits of v count, so three known bytes are enough to register an offset.
uint32_t hash_index(uint32_t v) { return (v ^ (v >> 12)) & 0xFFF; }

bool all_equal(const Bytes &d, size_t p, size_t k) {
  for (size_t j = 0; j <= k; ++j)
    if (d[p + j] != d[p]) return false;
  return true;
}

// The payload, or an empty vector when the incompressibility test gives up.
Bytes core(const Bytes &d) {
  const size_t n = d.size();
  std::vector<uint32_t> first_word(4096, 0), position(4096, 0);
  Bytes out;
  size_t out_len = 4, slot = 0, i = 0;
  // The top bit is a marker that reaches bit 0 after 31 items, when the word is full. One more
  // shift on writing puts the first item's flag in bit 0.
  uint32_t control = 0x80000000u, literal_run = 0;
  const long limit = long(n) - 11;
  while (long(i) <= limit) {
    if (control & 1) {
      // Past the half, too little gain ends the attempt: at i = 640, an out_len above 620.
      if (i > n / 2 && out_len > i - i / 32) return {};
      put(out, slot, (control >> 1) | 0x80000000u, 4);
      slot = out_len;
      out_len += 4;
      control = 0x80000000u;
    }
    const uint32_t v = read_le(d, i);
    const uint32_t h = hash_index(v);
    const uint32_t f = first_word[h];
    const size_t p = position[h];
    first_word[h] = v;
    position[h] = uint32_t(i);
    bool take = false;
    // Position 0 also means an empty entry, so offset 0 never serves as a source.
    if (((f ^ v) & 0xFFFFFF) == 0 && p != 0) {
      // The decoder has registered nothing past i - 3 at this point. Distance 1 still works inside
      // a run of one byte: it finds i - 3 under the same hash and copies the same bytes.
      if (i - p > 2) take = true;
      if (i - p == 1 && literal_run >= 3 && i >= 4 && all_equal(d, i - 3, 6)) take = true;
    }
    if (!take) {
      put(out, out_len++, d[i], 1);
      ++i;
      control >>= 1;
      ++literal_run;
      continue;
    }
    control = (control >> 1) | 0x80000000u;
    literal_run = 0;
    size_t len;
    if (f != v) {
      len = 3;
    } else if (d[p + 4] != d[i + 4]) {
      len = 4;
    } else if (d[p + 5] != d[i + 5]) {
      len = 5;
    } else {
      const size_t maxlen = std::min<size_t>(255, n - i - 4);
      len = 6;
      while (d[p + len] == d[i + len] && len < maxlen) ++len;
    }
    // Lengths 3 to 17 are stored as 1 to 15; a zero nibble announces a length byte, so 18 takes
    // three bytes.
    if (len <= 17) {
      put(out, out_len, (h << 4) | uint32_t(len - 2), 2);
      out_len += 2;
    } else {
      put(out, out_len, (h << 4) & 0xFF, 1);
      put(out, out_len + 1, h >> 4, 1);
      put(out, out_len + 2, uint32_t(len), 1);
      out_len += 3;
    }
    i += len;
  }
  while (i < n) {
    if (control & 1) {
      put(out, slot, (control >> 1) | 0x80000000u, 4);
      slot = out_len;
      out_len += 4;
      control = 0x80000000u;
    }
    put(out, out_len++, d[i++], 1);
    control >>= 1;
  }
  while (!(control & 1)) control >>= 1;
  put(out, slot, (control >> 1) | 0x80000000u, 4);
  // For n = 2 only 6 bytes are used and zeros fill the rest. A finished payload is thus never
  // empty.
  out.resize(std::max<size_t>(out_len, 9), 0);
  return out;
}

}  // namespace

Bytes compress(const Bytes &d) {
  const size_t n = d.size();
  // Even 215 literals under seven control words make 3 + 28 + 215 = 246, so both sizes fit one
  // byte.
  const size_t header = n <= 215 ? 3 : 9;
  Bytes payload = core(d);
  const bool compressed = !payload.empty();
  if (!compressed) payload = d;
  const size_t total = header + payload.size();
  Bytes block;
  if (header == 3) {
    put(block, 0, compressed ? 1 : 0, 1);
    put(block, 1, uint32_t(total), 1);
    put(block, 2, uint32_t(n), 1);
  } else {
    put(block, 0, (compressed ? 1 : 0) | 2, 1);
    put(block, 1, uint32_t(total), 4);
    put(block, 5, uint32_t(n), 4);
  }
  block[0] |= 0x44;
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

DecodeResult decompress(const Bytes &b) {
  const bool long_header = b[0] & 2;
  const size_t header = long_header ? 9 : 3;
  const size_t size = long_header ? read_le(b, 5) : b[2];
  DecodeResult r;
  r.out.assign(size, 0);
  r.table.assign(4096, -1);
  if (!(b[0] & 1)) {
    std::copy(b.begin() + header, b.begin() + header + size, r.out.begin());
    return r;
  }
  static const uint32_t literal_runs[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};
  Bytes &o = r.out;
  // Four bytes of slack past the output stand for the bytes the 4-byte moves
  // may write beyond a run; a valid block never needs them past the end.
  o.resize(size + 4, 0);
  size_t s = header;
  long op = 0, cursor = -1;
  uint32_t control = 1;
  auto register_upto = [&](long limit) {
    while (cursor < limit) {
      ++cursor;
      r.table[hash_index(read_le(o, cursor))] = cursor;
    }
  };
  for (;;) {
    if (control == 1) {
      control = read_le(b, s);
      s += 4;
    }
    const uint32_t w = read_le(b, s);
    if (control & 1) {
      control >>= 1;
      const uint32_t h = (w & 0xFFFF) >> 4;
      uint32_t len = w & 15;
      if (len) {
        len += 2;
        s += 2;
      } else {
        len = (w >> 16) & 0xFF;
        s += 3;
      }
      const long src = r.table[h];
      for (uint32_t k = 0; k < len; ++k) o[op + k] = o[src + k];
      const long first = op;
      op += len;
      // Must follow the copy, which supplies the bytes at first. Offsets inside the match are
      // skipped, as in core.
      register_upto(first);
      cursor = op - 1;
      continue;
    }
    // Tested after the match flag, since a match may still start exactly at size - 11; later items
    // are all literals.
    if (op >= long(size) - 11) break;
    // Counts the literal flags ahead, at most 4. The marker ends the count: control 8 gives 3 and
    // leaves 1, which loads the next word.
    const uint32_t k = literal_runs[control & 15];
    for (uint32_t j = 0; j < k; ++j) o[op + j] = b[s + j];
    control >>= k;
    op += k;
    s += k;
    register_upto(op - 3);
  }
  while (op <= long(size) - 1) {
    // Only literals remain, so the next control word is skipped unread.
    if (control == 1) {
      s += 4;
      control = 0x80000000u;
    }
    o[op++] = b[s++];
    control >>= 1;
  }
  register_upto(long(size) - 4);
  o.resize(size);
  return r;
}

}  // namespace model
