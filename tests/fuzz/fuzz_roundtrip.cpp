// Arbitrary bytes as data: the block must be exactly the plain model's,
// fit n + 400 bytes, report its sizes, and decode back to the data. States
// are reused across runs, as the agent reuses its own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../codec/model_codec.h"
#include "fuzz_check.h"
#include "lzblock.h"

namespace {
constexpr size_t kPad = 32;
constexpr unsigned char kCanary = 0x3C;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static compress_state cs;
  static decompress_state ds;
  std::vector<unsigned char> dst(size + LZB_MAX_OVERHEAD + kPad, kCanary);
  const size_t total = lzb_compress(data, dst.data(), size, &cs);
  if (size == 0) {
    FUZZ_CHECK(total == 0);
    return 0;
  }
  FUZZ_CHECK(total >= 12 && total <= size + LZB_MAX_OVERHEAD);
  FUZZ_CHECK(lzb_size_compressed(dst.data()) == total);
  FUZZ_CHECK(lzb_size_decompressed(dst.data()) == size);
  FUZZ_CHECK(lzb_size_header(dst.data()) == (size <= 215 ? 3u : 9u));
  for (size_t i = total; i < dst.size(); ++i) FUZZ_CHECK(dst[i] == kCanary);

  const std::vector<unsigned char> input(data, data + size);
  const std::vector<unsigned char> expected = model::compress(input);
  FUZZ_CHECK(expected.size() == total);
  const size_t written = ((expected[0] & 1) && size <= 4) ? 7 + size : total;  // filler is unwritten
  FUZZ_CHECK(std::memcmp(dst.data(), expected.data(), written) == 0);

  const std::vector<unsigned char> block(dst.begin(), dst.begin() + total);  // exactly the block
  std::vector<unsigned char> out(size + kPad, kCanary);
  FUZZ_CHECK(lzb_decompress(block.data(), out.data(), &ds) == size);
  FUZZ_CHECK(std::memcmp(out.data(), data, size) == 0);
  for (size_t i = size; i < out.size(); ++i) FUZZ_CHECK(out[i] == kCanary);
  return 0;
}
