// Exact blocks and block sizes of the compressor, and their decoding.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_test_util.h"

namespace {

// Bytes 0, 1, 2, ...: no three consecutive bytes occur twice.
Bytes distinct(size_t n, unsigned char first = 0) {
  // The cast wraps after 255, so triples stay unique up to n = 258; at 259 the opening triple
  // comes round again.
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// An empty block means that only the total is compared. A block shorter than total leaves out
// filler: for "x" 8 bytes are listed, but lzb_compress returns 12.
struct ExactCase {
  const char *name;
  Bytes data;
  Bytes block;   // bytes the compressor must write (filler excluded)
  size_t total;  // result of lzb_compress
};

// A token packs a 12-bit hash index and a length. In "8 x abc", 4E 57 is hash 0x574 with code 14 =
// length 16, at 4..19. In "272 x A", control byte 0x30 marks items 5 and 6 as matches: one of 255,
// then 57 55 with code 7 = length 9, so 4 + 255 + 9 + 4 = 272. The matches of 17 and 18 make 33
// items, which take two control words: 3 + 8 + 20 + 2 + 12 = 45, and one more for the 3-byte
// token.
std::vector<ExactCase> exact_cases() {
  return {
      {"20 x A",
       repeat("A", 20),
       {0x45, 0x11, 0x14, 0x10, 0x00, 0x00, 0x80, 0x41, 0x41, 0x41, 0x41, 0x5A, 0x55, 0x41, 0x41, 0x41, 0x41},
       17},
      {"8 x abc",
       repeat("abc", 24),
       {0x45, 0x11, 0x18, 0x10, 0x00, 0x00, 0x80, 0x61, 0x62, 0x63, 0x61, 0x4E, 0x57, 0x63, 0x61, 0x62, 0x63},
       17},
      {"x", repeat("x", 1), {0x45, 0x0C, 0x01, 0x00, 0x00, 0x00, 0x80, 0x78}, 12},
      {"272 x A",
       repeat("A", 272),
       {0x47, 0x1A, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00, 0x80,
        0x41, 0x41, 0x41, 0x41, 0x50, 0x55, 0xFF, 0x57, 0x55, 0x41, 0x41, 0x41, 0x41},
       26},
      // 20 distinct bytes, a copy of 17 of them from position 1 (hash index
      // 0x342 of the bytes 02 03 04), 12 distinct bytes: a 2-byte token with
      // length code 15 follows the 20 literals.
      {"match of 17", concat({distinct(20, 1), distinct(17, 2), distinct(12, 100)}), {}, 45},
      {"match of 18", concat({distinct(20, 1), distinct(18, 2), distinct(12, 100)}), {}, 46},
  };
}

// The two states pass from case to case without a reset, so a block must not depend on what the
// previous input left behind.
TEST(Golden, ExamplesAreExactAndDecode) {
  compress_state cs;
  decompress_state ds;
  for (const ExactCase &c : exact_cases()) {
    SCOPED_TRACE(c.name);
    Bytes out(c.data.size() + 400, 0xEE);
    const size_t total = lzb_compress(c.data.data(), out.data(), c.data.size(), &cs);
    ASSERT_EQ(total, c.total);
    if (!c.block.empty()) {
      EXPECT_EQ(hex(out.data(), c.block.size()), hex(c.block));
    }
    // Nothing is written past the block's own bytes (for 1 byte, the filler
    // bytes 8..11 stay as they were).
    for (size_t i = c.block.empty() ? total : c.block.size(); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    EXPECT_EQ(lzb_size_compressed(out.data()), total);
    EXPECT_EQ(lzb_size_decompressed(out.data()), c.data.size());

    // The 16 spare bytes catch a decoder that writes past the stated size.
    Bytes back(c.data.size() + 16, 0xCC);
    ASSERT_EQ(lzb_decompress(out.data(), back.data(), &ds), c.data.size());
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), back.begin()));
    for (size_t i = c.data.size(); i < back.size(); ++i) ASSERT_EQ(back[i], 0xCC);
  }
}

// A 2-byte token keeps length - 2 in four bits, and code 0 announces a separate length byte, so 17
// is the longest match it can hold. Hash 0x342 is split: its low digit 2 is the high half of the
// first byte, and 34 is the second byte.
TEST(Golden, MatchTokenLengthBoundary) {
  compress_state cs;
  const Bytes a = compress(concat({distinct(20, 1), distinct(17, 2), distinct(12, 100)}), &cs);
  const Bytes b = compress(concat({distinct(20, 1), distinct(18, 2), distinct(12, 100)}), &cs);
  // Header 3, control word 4, 20 literals: the token starts at offset 27.
  EXPECT_EQ(hex(a.data() + 27, 3), "2F 34 64");     // code 15 = length 17, then literal 0x64
  EXPECT_EQ(hex(b.data() + 27, 4), "20 34 12 64");  // code 0, length byte 18, then literal 0x64
  // The control word is little-endian, here 0x80100000; bit 31 is set in addition to the match
  // bit.
  EXPECT_EQ(hex(a.data() + 3, 4), "00 00 10 80");   // item 21 (bit 20) is the match
}

struct SizeCase {
  const char *name;
  Bytes data;
  size_t total;
  unsigned char flag;
};

// A block of literals costs its header, four bytes for each started group of 31 items, and the
// data: 41 bytes give 3 + 8 + 41 = 52. Below 5 bytes, filler keeps the total at 12. The choice
// does not follow size alone: 41 and 62 distinct bytes stay compressed while 42 and 73 are stored,
// so moving the compressor's test points changes these rows.
TEST(Golden, BlockSizes) {
  const std::vector<SizeCase> cases = {
      {"1 byte", distinct(1, 7), 12, 0x45},
      {"2 bytes", distinct(2), 12, 0x45},
      {"3 bytes", repeat("A", 3), 12, 0x45},
      {"4 bytes", repeat("A", 4), 12, 0x45},
      {"5 bytes", repeat("A", 5), 12, 0x45},
      {"10 bytes, all literals", repeat("A", 10), 17, 0x45},
      {"11 bytes, all literals", repeat("A", 11), 18, 0x45},
      {"41 distinct: no test before the loop ends", distinct(41), 52, 0x45},
      {"42 distinct: gives up at 31", distinct(42), 45, 0x44},
      {"62 distinct: compressed although longer", distinct(62), 73, 0x45},
      {"73 distinct: gives up at 62", distinct(73), 76, 0x44},
      {"215 distinct: stored, short header", distinct(215), 218, 0x44},
      {"216 distinct: stored, long header", distinct(216), 225, 0x46},
      {"215 x A: compressed, short header", repeat("A", 215), 3 + 4 + 4 + 3 + 4, 0x45},
      {"216 x A: compressed, long header", repeat("A", 216), 9 + 4 + 4 + 3 + 4, 0x47},
  };
  compress_state cs;
  decompress_state ds;
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = compress(c.data, &cs);
    ASSERT_EQ(block.size(), c.total);
    EXPECT_EQ(block[0], c.flag);
    EXPECT_EQ(lzb_size_header(block.data()), (c.flag & 2) ? 9u : 3u);
    EXPECT_EQ(lzb_size_compressed(block.data()), c.total);
    EXPECT_EQ(lzb_size_decompressed(block.data()), c.data.size());
    // With bit 0 clear the payload is the input itself, directly after the header.
    if ((c.flag & 1) == 0) {
      EXPECT_EQ(0, std::memcmp(block.data() + lzb_size_header(block.data()), c.data.data(), c.data.size()));
    }
    Bytes back(c.data.size());
    ASSERT_EQ(lzb_decompress(block.data(), back.data(), &ds), c.data.size());
    EXPECT_EQ(back, c.data);
  }
}

// src holds a single byte while the second call claims more than the limit, so the refusal has to
// come before the input is read.
TEST(Golden, RefusedSizesWriteNothing) {
  auto st = random_state<compress_state>(3);
  const compress_state before = *st;
  unsigned char src[1] = {1}, dst[8] = {0};
  EXPECT_EQ(lzb_compress(src, dst, 0, st.get()), 0u);
  EXPECT_EQ(lzb_compress(src, dst, size_t{LZB_MAX_INPUT} + 1, st.get()), 0u);
  for (unsigned char b : dst) EXPECT_EQ(b, 0);
  EXPECT_EQ(0, std::memcmp(&before, st.get(), sizeof before));
}

// The state starts with random bytes, so reserved is zero only because the call clears it, while
// the sampled byte of unused must keep its random value.
TEST(Golden, CompressorStateAfterCall) {
  auto st = random_state<compress_state>(5);
  const unsigned char unused_before = st->unused[100];
  compress(repeat("A", 20), st.get());
  EXPECT_EQ(st->reserved, 0u);
  EXPECT_EQ(st->unused[100], unused_before);
}

TEST(Golden, SizeQueriesReadTheirFields) {
  // Long header: total 70,000 from bytes 1..4, n from bytes 5..8.
  const unsigned char lng[9] = {0x47, 0x70, 0x11, 0x01, 0x00, 0x10, 0x01, 0x00, 0x00};
  EXPECT_EQ(lzb_size_header(lng), 9u);
  EXPECT_EQ(lzb_size_compressed(lng), 70000u);
  EXPECT_EQ(lzb_size_decompressed(lng), 272u);
  // Short header: bytes 1 and 2 alone; only bits 0 and 1 of the flag count.
  const unsigned char shrt[6] = {0x45, 0x11, 0x14, 0xFF, 0xFF, 0xFF};
  // The 0xFF bytes after the header would spoil both sizes if either were read as a 4-byte field.
  EXPECT_EQ(lzb_size_header(shrt), 3u);
  EXPECT_EQ(lzb_size_compressed(shrt), 17u);
  EXPECT_EQ(lzb_size_decompressed(shrt), 20u);
  // Bits 2 to 7 of 0xFD are all set, so comparing the whole flag byte instead of testing bit 1
  // would fail here.
  const unsigned char odd_flag[3] = {0xFD, 0x0C, 0x05};  // bit 1 clear
  EXPECT_EQ(lzb_size_header(odd_flag), 3u);
}

TEST(Golden, Settings) {
  const struct {
    int32_t setting, value;
  } table[] = {{0, 1}, {1, 36872}, {2, 36872}, {3, 0},   {4, -1},  {5, -1},         {6, 0},
               {7, 1}, {8, 5},     {9, 0},     {10, -1}, {-1, -1}, {INT32_MIN, -1}, {INT32_MAX, -1}};
  // Settings 4 and 5 give -1 just as numbers outside 0..9 do, so -1 alone does not tell a caller
  // that a setting is unknown. The extreme values check that no number is used as an index without
  // a range check.
  for (const auto &t : table) EXPECT_EQ(lzb_get_setting(t.setting), t.value) << "setting " << t.setting;
}

}  // namespace
