// Block header queries and the codec's fixed settings.
#include "lzblock.h"

#include "lzb_bytes.h"

extern "C" {

size_t lzb_size_header(const void *block) {
  const unsigned char *b = static_cast<const unsigned char *>(block);
  return (b[0] & 0x02) ? 9 : 3;
}

// Each query reads only the bytes of its own field, so that a 3-byte short
// header is never read past its end.
size_t lzb_size_compressed(const void *block) {
  const unsigned char *b = static_cast<const unsigned char *>(block);
  return (b[0] & 0x02) ? lzb::load32(b + 1) : b[1];
}

size_t lzb_size_decompressed(const void *block) {
  const unsigned char *b = static_cast<const unsigned char *>(block);
  return (b[0] & 0x02) ? lzb::load32(b + 5) : b[2];
}

int32_t lzb_get_setting(int32_t setting) {
  switch (setting) {
    case 0: return 1;  // compression level
    case 1: return sizeof(compress_state);
    case 2: return sizeof(decompress_state);
    case 3: return 0;  // history carried between blocks
    case 6: return 0;  // see lzblock.h: kept 0 for callers of the table
    case 7: return 1;  // format version 1.5.0
    case 8: return 5;
    case 9: return 0;
    default: return -1;
  }
}

}  // extern "C"
