// Block header queries and the codec's fixed settings.
#include "lzblock.h"

#include "lzb_bytes.h"

extern "C" {

size_t lzb_size_header(const void *block) {
  const unsigned char *b = static_cast<const unsigned char *>(block);
  return (b[0] & lzb::kFlagLongHeader) ? lzb::kLongHeaderSize : lzb::kShortHeaderSize;
}

// Each query reads only the bytes of its own field, so that a 3-byte short
// header is never read past its end.
size_t lzb_size_compressed(const void *block) {
  const unsigned char *b = static_cast<const unsigned char *>(block);
  return (b[0] & lzb::kFlagLongHeader) ? lzb::load32(b + 1) : b[1];
}

size_t lzb_size_decompressed(const void *block) {
  const unsigned char *b = static_cast<const unsigned char *>(block);
  return (b[0] & lzb::kFlagLongHeader) ? lzb::load32(b + 5) : b[2];
}

int32_t lzb_get_setting(int32_t setting) {
  switch (setting) {
    case LZB_SETTING_LEVEL: return 1;
    case LZB_SETTING_COMPRESS_STATE_SIZE: return sizeof(compress_state);
    case LZB_SETTING_DECOMPRESS_STATE_SIZE: return sizeof(decompress_state);
    case LZB_SETTING_HISTORY: return 0;
    case LZB_SETTING_DECODER_TESTS_SIZES: return 0;  // see lzblock.h: kept 0 for callers of the table
    case LZB_SETTING_VERSION_MAJOR: return 1;
    case LZB_SETTING_VERSION_MINOR: return 5;
    case LZB_SETTING_VERSION_REVISION: return 0;
    default: return -1;
  }
}

}  // extern "C"
