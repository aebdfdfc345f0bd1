// Hand-built blocks that break the format, one per row, each beside the
// valid block it was made from. Each block lies in a buffer of exactly its
// stated total length that ends at an unreadable page, and is decoded into an
// output of exactly its stated size between canaries: a broken block gives 0
// and touches nothing outside that output.
#include <gtest/gtest.h>

#include <functional>

#include "codec_test_util.h"

namespace {

constexpr unsigned char kCanary = 0x5C;
constexpr size_t kPad = 64;

using Setup = std::function<void(decompress_state &, unsigned char *out)>;

struct Row {
  const char *name;
  Bytes block;
  size_t expected;  // the size for a valid block, 0 for a broken one
  Setup setup = nullptr;
};

// Sets table entry h to out + offset, which may lie outside the output.
Setup entry_at(unsigned h, long offset) {
  return [=](decompress_state &s, unsigned char *out) {
    s.position_table[h] = reinterpret_cast<const unsigned char *>(reinterpret_cast<uintptr_t>(out) + offset);
  };
}

const Setup zero_state = [](decompress_state &s, unsigned char *) { std::memset(&s, 0, sizeof s); };

const Bytes A4 = {0x41, 0x41, 0x41, 0x41};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// 20 bytes of the letter A: four literals, a match of 12 from position 1, four literals.
const Bytes kTwentyA = cat({{0x45, 0x11, 0x14},        // compressed, short header, total 17, size 20
                            {0x10, 0x00, 0x00, 0x80},  // item 5 is a match; bit 31
                            A4,                        // literals 0..3
                            {0x5A, 0x55},              // match: hash 0x555, code 10 = length 12, at 4..15
                            A4});                      // literals 16..19

// The same shape, but the literals BCDE never register the match's hash index 0x555: the match
// copies from whatever the state's entry holds, which each row sets.
const Bytes kMatchOfUnregisteredHash =
    cat({{0x45, 0x11, 0x14}, {0x10, 0x00, 0x00, 0x80}, {0x42, 0x43, 0x44, 0x45}, {0x5A, 0x55}, A4});

std::vector<Row> rows() {
  return {
      {"valid: 20 x A", kTwentyA, 20},
      {"valid: a match from position 0",
       {0x45, 0x10, 0x14,         // total 16, size 20: "abc" repeated
        0x08, 0x00, 0x00, 0x80,   // item 4 is a match
        0x61, 0x62, 0x63,         // literals abc, position 0 has hash 0x457
        0x7B, 0x45,               // match: hash 0x457, code 11 = length 13, at 3..15, from position 0
        0x62, 0x63, 0x61, 0x62},  // literals 16..19
       20},
      {"valid: stored 3 bytes", {0x44, 0x06, 0x03, 0x61, 0x62, 0x63}, 3},
      {"stored: size 8 but 7 payload bytes", {0x44, 0x0A, 0x08, 1, 2, 3, 4, 5, 6, 7}, 0},
      {"stored: size 8 but 9 payload bytes", {0x44, 0x0C, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"stored: size 0", {0x44, 0x03, 0x00}, 0},
      {"compressed: size 0",
       {0x45, 0x0C, 0x00,        // size 0
        0x00, 0x00, 0x00, 0x80,  // empty control word
        0, 0, 0, 0, 0},          // filler
       0},
      {"stream ends inside the literals",
       {0x45, 0x0A, 0x14,        // total 10, size 20
        0x10, 0x00, 0x00, 0x80,  // 4 literals, then a match
        0x41, 0x41, 0x41},       // only 3 of the literals
       0},
      {"stream ends inside a match token",
       cat({{0x45, 0x0C, 0x14},  // total 12, size 20
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x5A}}),  // first byte of the token only
       0},
      {"3-byte token without its length byte",
       cat({{0x47, 0x13, 0, 0, 0, 0x10, 0x01, 0, 0},  // long header, total 19, size 272
            {0x30, 0x00, 0x00, 0x80},
            A4,
            {0x50, 0x55}}),  // length code 0, the length byte is missing
       0},
      {"control word without bit 31",
       {0x45, 0x0C, 0x01,        // size 1
        0x00, 0x00, 0x00, 0x00,  // bit 31 clear
        0x78, 0, 0, 0, 0},       // literal and filler
       0},
      {"valid: one byte", {0x45, 0x0C, 0x01, 0x00, 0x00, 0x00, 0x80, 0x78, 0, 0, 0, 0}, 1},
      {"one byte with a payload of 5, not 9",
       {0x45, 0x08, 0x01,               // total 8
        0x00, 0x00, 0x00, 0x80, 0x78},  // control word, literal; no filler
       0},
      {"match flag left after the last item",
       {0x45, 0x0C, 0x04,            // size 4
        0x10, 0x00, 0x00, 0x80,      // item 5 marked as a match
        0x41, 0x42, 0x43, 0x44, 0},  // 4 literals, filler
       0},
      {"bytes left after the stream",
       cat({{0x45, 0x12, 0x14},  // total 18: one byte more than the stream
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x5A, 0x55},
            A4,
            {0x41}}),
       0},
      {"match names a slot that a zeroed state holds as null", kMatchOfUnregisteredHash, 0, zero_state},
      {"match entry before the output", kMatchOfUnregisteredHash, 0, entry_at(0x555, -16)},
      {"match entry at distance 1", kMatchOfUnregisteredHash, 0, entry_at(0x555, 3)},
      {"match entry at distance 2", kMatchOfUnregisteredHash, 0, entry_at(0x555, 2)},
      {"match entry ahead of the output cursor", kMatchOfUnregisteredHash, 0, entry_at(0x555, 10)},
      {"match entry past the end of the output", kMatchOfUnregisteredHash, 0, entry_at(0x555, 4096)},
      {"valid: entry set before the call is replaced by the block's own", kTwentyA, 20, entry_at(0x555, 4096)},
      {"match runs past the end",
       cat({{0x45, 0x11, 0x14},
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x5D, 0x55},  // length 15: 4 + 15 > 20
            A4}),
       0},
      {"match ends 3 bytes before the end",
       cat({{0x45, 0x10, 0x14},
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x5B, 0x55},  // length 13: ends at 17 = size - 3
            {0x41, 0x41, 0x41}}),
       0},
      {"valid: match ends 4 bytes before the end", kTwentyA, 20},
      {"match starts after size - 11",
       cat({{0x45, 0x19, 0x14},                                            // total 25, size 20
            {0x00, 0x10, 0x00, 0x80},                                      // item 13 is a match
            {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'},  // literals 0..11
            {0x02, 0x00},                                                  // length 4 at 12: start 12 > 9
            A4}),
       0},
      {"match in a block of 10 bytes",
       cat({{0x45, 0x0D, 0x0A},  // total 13, size 10
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x5A, 0x55}}),
       0},
      {"valid: 30 x A with a 2-byte token of 17",
       cat({{0x45, 0x16, 0x1E},  // total 22, size 30
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x5F, 0x55},  // code 15 = length 17, at 4..20
            A4,
            A4,
            {0x41}}),  // 9 literals
       30},
      {"3-byte token with length 17",
       cat({{0x45, 0x17, 0x1E},
            {0x10, 0x00, 0x00, 0x80},
            A4,
            {0x50, 0x55, 0x11},  // code 0, length byte 17: never below 18
            A4,
            A4,
            {0x41}}),
       0},
      {"3-byte token with length 0",
       cat({{0x45, 0x17, 0x1E}, {0x10, 0x00, 0x00, 0x80}, A4, {0x50, 0x55, 0x00}, A4, A4, {0x41}}), 0},
      {"long header: size 100000, stream of 4 literals",
       cat({{0x47, 0x11, 0, 0, 0, 0xA0, 0x86, 0x01, 0},  // total 17, size 100000
            {0x00, 0x00, 0x00, 0x80},
            A4}),
       0},
  };
}

void run_row(const Row &r, decompress_state &state) {
  SCOPED_TRACE(r.name);
  ASSERT_GE(r.block.size(), lzb_size_header(r.block.data()));
  // The reader's contract: the stated total is the length of what it holds.
  ASSERT_EQ(lzb_size_compressed(r.block.data()), r.block.size());
  GuardedBuffer block(r.block.data(), r.block.size());
  const size_t size = lzb_size_decompressed(block.data());
  std::vector<unsigned char> buf(kPad + size + kPad, kCanary);
  unsigned char *out = buf.data() + kPad;
  if (r.setup) r.setup(state, out);
  EXPECT_EQ(lzb_decompress(block.data(), out, &state), r.expected);
  for (size_t i = 0; i < kPad; ++i) ASSERT_EQ(buf[i], kCanary) << "before the output, byte " << i;
  for (size_t i = kPad + size; i < buf.size(); ++i) ASSERT_EQ(buf[i], kCanary) << "after the output";
  if (r.expected != 0) {
    for (size_t i = 0; i < size; ++i) ASSERT_NE(out[i], kCanary) << "output byte " << i << " not written";
  }
  EXPECT_EQ(state.trailing, 0u);
}

TEST(BrokenBlocks, RejectedWithoutStrayAccess) {
  for (const Row &r : rows()) {
    auto state = random_state<decompress_state>(7);
    run_row(r, *state);
  }
}

// A state that served earlier blocks, whose output buffers are freed since.
TEST(BrokenBlocks, StaleEntriesFromFreedOutput) {
  auto state = random_state<decompress_state>(8);
  for (const Row &r : rows()) {
    {
      std::vector<unsigned char> gone(20);
      ASSERT_EQ(lzb_decompress(kTwentyA.data(), gone.data(), state.get()), 20u);
    }
    run_row(r, *state);
  }
}

// A block of size literals 'A' with one match token in the middle, far from
// both ends, where the decoder checks items with its fewest comparisons: the
// literals never register the token's hash index 0x123, so the match copies
// from wherever the state's entry points. A control word precedes every 31
// items; the match starts a group.
Bytes long_block_with_match(size_t before, unsigned len, bool three_byte_token, size_t after) {
  Bytes payload;
  size_t items_in_group = 31;
  size_t slot = 0;
  uint32_t control = 0;
  auto item = [&](bool match) {
    if (items_in_group == 31) {
      if (!payload.empty()) std::memcpy(payload.data() + slot, &control, 4);
      slot = payload.size();
      payload.resize(payload.size() + 4);
      control = 0x80000000u;
      items_in_group = 0;
    }
    if (match) control |= 1u << items_in_group;
    ++items_in_group;
  };
  for (size_t i = 0; i < before; ++i) {
    item(false);
    payload.push_back('A');
  }
  item(true);
  const unsigned h = 0x123;
  if (three_byte_token) {
    payload.insert(payload.end(), {static_cast<unsigned char>((h & 15) << 4), static_cast<unsigned char>(h >> 4),
                                   static_cast<unsigned char>(len)});
  } else {
    payload.insert(payload.end(),
                   {static_cast<unsigned char>(((h & 15) << 4) | (len - 2)), static_cast<unsigned char>(h >> 4)});
  }
  for (size_t i = 0; i < after; ++i) {
    item(false);
    payload.push_back('A');
  }
  std::memcpy(payload.data() + slot, &control, 4);
  const uint32_t size = static_cast<uint32_t>(before + len + after);
  const uint32_t total = static_cast<uint32_t>(9 + payload.size());
  Bytes block(9 + payload.size());
  block[0] = 0x47;  // compressed, long header
  std::memcpy(block.data() + 1, &total, 4);
  std::memcpy(block.data() + 5, &size, 4);
  std::memcpy(block.data() + 9, payload.data(), payload.size());
  return block;
}

TEST(BrokenBlocks, TableEntriesFarFromTheEnds) {
  constexpr size_t kBefore = 31 * 310, kAfter = 9000;
  constexpr long kPos = static_cast<long>(kBefore);
  const Bytes b10 = long_block_with_match(kBefore, 10, false, kAfter);
  const Bytes b17 = long_block_with_match(kBefore, 17, true, kAfter);
  const std::vector<Row> far_rows = {
      {"valid: entry 3 back", b10, kBefore + 10 + kAfter, entry_at(0x123, kPos - 3)},
      {"valid: entry at position 1", b10, kBefore + 10 + kAfter, entry_at(0x123, 1)},
      {"entry null", b10, 0, zero_state},
      {"entry 2 back", b10, 0, entry_at(0x123, kPos - 2)},
      {"entry 1 back", b10, 0, entry_at(0x123, kPos - 1)},
      {"entry at the match itself", b10, 0, entry_at(0x123, kPos)},
      {"entry ahead of the output cursor", b10, 0, entry_at(0x123, kPos + 8)},
      {"entry one byte before the output", b10, 0, entry_at(0x123, -1)},
      {"3-byte token with length 17", b17, 0, entry_at(0x123, kPos - 3)},
  };
  for (const Row &r : far_rows) {
    auto state = random_state<decompress_state>(9);
    run_row(r, *state);
  }
}

}  // namespace
