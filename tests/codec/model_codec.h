// A deliberately plain model of the block compressor and of the trusting
// decompressor, written step by step from the algorithm, byte at a time,
// with no attention to speed. The differential test holds the library to it.
#ifndef MODEL_CODEC_H
#define MODEL_CODEC_H

#include <cstdint>
#include <vector>

namespace model {

// The block lzb_compress must write for data (filler bytes of tiny blocks
// are 0 here; callers compare only the bytes the compressor writes).
std::vector<unsigned char> compress(const std::vector<unsigned char> &data);

// Decodes a valid block. table[h] is the output offset registered last under
// hash index h in this call, or -1 when none was.
struct DecodeResult {
  std::vector<unsigned char> out;
  std::vector<long> table;
};
DecodeResult decompress(const std::vector<unsigned char> &block);

}  // namespace model

#endif
