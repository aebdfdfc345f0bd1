// Output buffers of exactly the block's size that end at an unreadable page,
// and what a stored block does to the decoder's state.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "data_gen.h"

namespace {

// One decoder state serves every size and kind, so its table can still hold pointers into output
// mappings that earlier rounds have unmapped. Following one of those would fault.
TEST(Edges, OutputEndsAtUnreadablePage) {
  std::mt19937 rng(4242);
  compress_state cs;
  auto ds = random_state<decompress_state>(21);
  for (size_t n : gen::boundary_sizes()) {
    for (int kind = 0; kind < gen::kKinds; ++kind) {
      const gen::Bytes d = gen::make(kind, n, rng);
      const Bytes block = compress(d, &cs);
      ASSERT_FALSE(block.empty());
      GuardedBuffer in(block.data(), block.size());
      // The guard page starts right after byte n - 1, so a wide copy that rounds up past the end
      // faults here.
      GuardedBuffer out(n);
      ASSERT_EQ(lzb_decompress(in.data(), out.data(), ds.get()), n) << gen::kind_name(kind) << " n=" << n;
      ASSERT_EQ(0, std::memcmp(out.data(), d.data(), n)) << gen::kind_name(kind) << " n=" << n;
    }
  }
}

TEST(Edges, StoredBlockLeavesTheTableAlone) {
  std::mt19937 rng(5);
  const gen::Bytes d = gen::make(gen::kRandom, 5000, rng);
  compress_state cs;
  const Bytes block = compress(d, &cs);
  // The table comparisons below hold only for a stored block, so the test stops here if the data
  // were compressed.
  ASSERT_EQ(block[0], 0x46);  // stored, long header
  auto ds = random_state<decompress_state>(22);
  const decompress_state before = *ds;
  Bytes out(d.size());
  ASSERT_EQ(lzb_decompress(block.data(), out.data(), ds.get()), d.size());
  EXPECT_EQ(out, d);
  // The random fill makes a stray write to either table show up. It also means the call itself has
  // to clear trailing, even for a stored block.
  EXPECT_EQ(0, std::memcmp(ds->position_table, before.position_table, sizeof before.position_table));
  EXPECT_EQ(0, std::memcmp(ds->slot_markers, before.slot_markers, sizeof before.slot_markers));
  EXPECT_EQ(ds->trailing, 0u);
}

}  // namespace
