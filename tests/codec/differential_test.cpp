// The library's compressor against the plain model, byte for byte, on
// thousands of generated inputs, each round-tripped through the decompressor
// and its final position table compared with the model decoder's.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_test_util.h"
#include "data_gen.h"
#include "model_codec.h"

namespace {

constexpr unsigned char kCanary = 0xA5;

// Bytes of a block that the compressor writes: all of them except the filler
// of a compressed block of 1 to 4 bytes.
size_t written_bytes(const Bytes &block, size_t n) { return ((block[0] & 1) && n <= 4) ? 3 + 4 + n : block.size(); }

struct Checker {
  std::unique_ptr<compress_state> cs = random_state<compress_state>(11);
  std::unique_ptr<decompress_state> ds = random_state<decompress_state>(12);
  std::mt19937 rng{99};
  size_t cases = 0, stored = 0;

  void check(const Bytes &data) {
    const size_t n = data.size();
    const Bytes expected = model::compress(data);
    ++cases;
    // The same block whatever the state held: the state is reused from the
    // previous input, now and then refilled with random bytes or zeroed.
    if (cases % 7 == 0) cs = random_state<compress_state>(static_cast<uint32_t>(cases));
    if (cases % 11 == 0) std::memset(cs.get(), 0, sizeof(compress_state));

    // Data ending at an unreadable page; a destination of exactly n + 400
    // bytes, also ending at one, prefilled with canaries.
    GuardedBuffer src(data.data(), n);
    GuardedBuffer dst(n + LZB_MAX_OVERHEAD);
    std::memset(dst.data(), kCanary, dst.size());
    const size_t total = lzb_compress(src.data(), dst.data(), n, cs.get());
    ASSERT_EQ(total, expected.size()) << "n=" << n;
    const size_t w = written_bytes(expected, n);
    ASSERT_EQ(0, std::memcmp(dst.data(), expected.data(), w))
        << "n=" << n << "\n got " << hex(dst.data(), w) << "\nwant " << hex(expected.data(), w);
    for (size_t i = w; i < dst.size(); ++i) ASSERT_EQ(dst.data()[i], kCanary) << "n=" << n << " byte " << i;
    ASSERT_EQ(cs->reserved, 0u);
    if (!(expected[0] & 1)) ++stored;

    // Decode the block from a copy of exactly its length, at a page end, into
    // a fresh buffer of n bytes followed by canaries. The decoder's state
    // still points into earlier, freed outputs.
    GuardedBuffer block(dst.data(), total);
    std::vector<unsigned char> out(n + 32, kCanary);
    const decompress_state before = *ds;
    ASSERT_EQ(lzb_decompress(block.data(), out.data(), ds.get()), n);
    ASSERT_EQ(0, std::memcmp(out.data(), data.data(), n)) << "n=" << n;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary) << "n=" << n;
    ASSERT_EQ(ds->trailing, 0u);

    // The lazy registration leaves the table as the plain decoder's does.
    const model::DecodeResult m = model::decompress(expected);
    ASSERT_EQ(m.out, data);
    for (size_t h = 0; h < 4096; ++h) {
      if (m.table[h] >= 0) {
        ASSERT_EQ(ds->position_table[h], out.data() + m.table[h]) << "n=" << n << " h=" << h;
        ASSERT_EQ(ds->slot_markers[h], 1);
      } else {
        ASSERT_EQ(ds->position_table[h], before.position_table[h]) << "n=" << n << " h=" << h;
        ASSERT_EQ(ds->slot_markers[h], before.slot_markers[h]);
      }
    }
  }
};

TEST(Differential, BoundarySizesOfEveryKind) {
  Checker c;
  for (size_t n : gen::boundary_sizes()) {
    for (int kind = 0; kind < gen::kKinds; ++kind) {
      for (int flipped = 0; flipped < 2; ++flipped) {
        SCOPED_TRACE(std::string(gen::kind_name(kind)) + (flipped ? " flipped" : ""));
        gen::Bytes d = gen::make(kind, n, c.rng);
        if (flipped) gen::flip_some(d, c.rng);
        c.check(d);
        if (HasFatalFailure()) return;
      }
    }
  }
  // Both outcomes of the incompressibility test occur.
  EXPECT_GT(c.stored, 50u);
  EXPECT_LT(c.stored, c.cases / 2);
}

TEST(Differential, RandomSizesAndMixtures) {
  Checker c;
  for (int iter = 0; iter < 2400; ++iter) {
    const size_t n = 1 + c.rng() % (iter % 10 == 0 ? 40000 : 3000);
    // Mixtures: data of one kind followed by another, so that compressible
    // and incompressible stretches meet the test at various points.
    gen::Bytes d = gen::make(iter % gen::kKinds, n, c.rng);
    if (iter % 3 == 0) {
      gen::Bytes more = gen::make(c.rng() % gen::kKinds, 1 + c.rng() % 2000, c.rng);
      d.insert(d.end(), more.begin(), more.end());
    }
    if (iter % 4 == 1) gen::flip_some(d, c.rng);
    SCOPED_TRACE(iter);
    c.check(d);
    if (HasFatalFailure()) return;
  }
}

TEST(Differential, LargeTraceText) {
  Checker c;
  for (size_t n : {size_t{300000}, size_t{1048576 + 3}}) {
    gen::Bytes d = gen::make(gen::kTrace, n, c.rng);
    c.check(d);
    gen::flip_some(d, c.rng);
    c.check(d);
  }
}

}  // namespace
