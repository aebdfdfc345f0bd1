// Arbitrary bytes as the block of a chunk. Applies the reader's contract (a
// whole header, and a stated total length equal to the chunk's length), then
// decodes into an output of exactly the stated size between canaries, with
// one state reused and never cleared across runs. The input buffer is exactly
// the chunk, so any read past the stated total length is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "lzblock.h"

namespace {
constexpr size_t kMaxOutput = size_t{1} << 22;
constexpr size_t kPad = 32;
constexpr unsigned char kCanary = 0xA7;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || size < lzb_size_header(data) || lzb_size_compressed(data) != size) return 0;
  const size_t n = lzb_size_decompressed(data);
  if (n > kMaxOutput) return 0;  // a real reader caps its output allocation too

  static decompress_state state;
  static std::vector<unsigned char> buf;
  buf.assign(kPad + n + kPad, kCanary);
  unsigned char *out = buf.data() + kPad;

  const size_t r = lzb_decompress(data, out, &state);
  FUZZ_CHECK(r == 0 || r == n);
  FUZZ_CHECK(state.trailing == 0);
  for (size_t i = 0; i < kPad; ++i) FUZZ_CHECK(buf[i] == kCanary);
  for (size_t i = kPad + n; i < buf.size(); ++i) FUZZ_CHECK(buf[i] == kCanary);
  if (r == n && !(data[0] & 1)) FUZZ_CHECK(std::memcmp(out, data + lzb_size_header(data), n) == 0);
  return 0;
}
