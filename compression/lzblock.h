/*
 * lzblock.h - the block codec of libsamplingprofiler.
 *
 * A block holds one buffer of 1 to 4,294,966,895 bytes, either compressed
 * (a single-pass greedy LZ77 token stream) or stored as it is. Each block
 * stands alone: decoding it needs only its own bytes. The trace file of the
 * agent is a sequence of such blocks, each behind a 4-byte big-endian length
 * (see the trace file writer); these functions know nothing of that container.
 *
 * Block format (compression level 1, format version 1.5.0)
 * ---------------------------------------------------------
 * All numbers inside a block are little-endian.
 *
 * Header. Byte 0 is the flag byte:
 *   bit 0 (0x01)  1 = compressed (payload is a token stream), 0 = stored
 *   bit 1 (0x02)  1 = long header (9 bytes), 0 = short header (3 bytes)
 *   bits 2-3      compression level, always 1 (0x04)
 *   bits 4-5      always 0;  bit 6 always 1 (0x40);  bit 7 always 0
 * so a block of this library starts with 0x44, 0x45, 0x46 or 0x47. Readers
 * look only at bits 0 and 1.
 *   short header, used when n <= 215:  [flag][total length: u8][n: u8]
 *   long header,  used when n >= 216:  [flag][total length: u32][n: u32]
 * "total length" counts the whole block, header included; n is the
 * uncompressed length. The header kind depends on n alone.
 *
 * Stored block: the payload is the n bytes of data; total = header + n.
 *
 * Compressed block: the payload is a token stream of groups. A group is a
 * 4-byte control word followed by the items it describes. Bit k (k = 0..30)
 * of the control word gives the kind of the (k+1)-th item: 0 literal, 1 match
 * token. Bit 31 is always 1; every group but the last has exactly 31 items,
 * and in the last one the bits above its last item (up to bit 30) are 0.
 * The payload counts at least 9 bytes: for n = 1..4 the 5 - n bytes after
 * the stream are filler with no meaning. Every block is at least 12 bytes.
 *
 * Items cover positions 0..n-1 in order:
 *   literal      one byte, the data byte.
 *   match token  w = first two bytes as u16; hash index h = w >> 4; code =
 *                w & 15. Code 1..15: a 2-byte token of length code + 2
 *                (3..17). Code 0: a 3-byte token whose third byte is the
 *                length (18..255).
 *
 * Hash index of position p: v = b[p] | b[p+1] << 8 | b[p+2] << 16;
 * h = (v ^ (v >> 12)) & 0xFFF.
 *
 * Reference rule. An item start is the position of a literal or the first
 * position of a match. A match whose output starts at P copies from Q, the
 * greatest item start with Q <= P - 3 whose hash index equals the token's:
 * byte P + k = byte Q + k for k = 0..length-1 (a forward copy, so a length
 * beyond P - Q repeats the P - Q bytes before P). Only item starts of the same
 * block count, position 0 among them, and P - Q >= 3. (The compressor of this
 * library never takes position 0 as a source, since its table holds 0 for
 * "empty"; a decoder still accepts a match from there.)
 *
 * Where matches stand. A match starts at P <= n - 11 and ends with
 * P + length <= n - 4. Every item that starts at n - 10 or later is a literal;
 * the last 4 bytes are always literals; for n < 11 every item is a literal.
 *
 * Safety contract for readers of untrusted blocks
 * -----------------------------------------------
 * The size queries read the header as it is (up to its 9 bytes) and check
 * nothing. A reader that holds a block in a chunk of known length must check,
 * before it calls lzb_decompress, that the chunk holds at least a whole header
 * (3 bytes, or 9 when bit 1 of byte 0 is set) and that lzb_size_compressed
 * equals the chunk's length. Given that, lzb_decompress is safe on any bytes:
 * it reads nothing outside the block's total length, writes nothing outside
 * the n bytes of out, whatever the state holds, and returns 0 for a block that
 * breaks the format (no valid block decodes to 0 bytes).
 */
#ifndef LZBLOCK_H
#define LZBLOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LZB_API __attribute__((visibility("default")))
#else
#define LZB_API
#endif

/* Largest input that lzb_compress accepts: 2^32 - 401 bytes. */
#define LZB_MAX_INPUT 4294966895u
/* A destination of n + LZB_MAX_OVERHEAD bytes always holds the block of n bytes. */
#define LZB_MAX_OVERHEAD 400u
#define LZB_STATE_SIZE 36872u

/* One slot of the compressor's table: the first four data bytes at the
 * recorded position and the position itself (0 = empty). */
typedef struct lzb_match_entry {
  uint32_t first_word;
  uint32_t position;
} lzb_match_entry;

/* Caller-owned working state of lzb_compress. Needs no initialisation; may be
 * reused for any number of calls, one at a time. Its content before a call
 * never changes the block made. */
typedef struct compress_state {
  uint64_t reserved;                 /* set to 0 at the end of every call */
  lzb_match_entry match_table[4096]; /* indexed by hash index */
  unsigned char unused[4096];        /* never read or written */
} compress_state;

/* Caller-owned working state of lzb_decompress. Needs no initialisation and
 * is never cleared: it may come straight from malloc or hold pointers into an
 * earlier block's (even freed) output. */
typedef struct decompress_state {
  const unsigned char *position_table[4096]; /* latest registered output position per hash index */
  unsigned char slot_markers[4096];          /* set to 1 when a slot is registered; never read */
  uint64_t trailing;                         /* set to 0 at the end of every call */
} decompress_state;

#ifdef __cplusplus
static_assert(sizeof(compress_state) == LZB_STATE_SIZE, "compress_state must be 36,872 bytes");
static_assert(sizeof(decompress_state) == LZB_STATE_SIZE, "decompress_state must be 36,872 bytes");
#else
_Static_assert(sizeof(compress_state) == LZB_STATE_SIZE, "compress_state must be 36,872 bytes");
_Static_assert(sizeof(decompress_state) == LZB_STATE_SIZE, "decompress_state must be 36,872 bytes");
#endif

/* lzb_compress: compresses n bytes at src into one block at dst.
 *   requires  dst has room for n + LZB_MAX_OVERHEAD bytes (always enough; its
 *             size is not passed); src, dst and state do not overlap; one
 *             state serves one call at a time.
 *   returns   the block's total length, header included. The block is fixed
 *             to the byte by the data alone: a greedy single pass with one
 *             candidate per hash index (the latest item start with that
 *             index). Data that does not compress (tested at every full
 *             control word beyond the first half) becomes a stored block, so
 *             fewer than 42 bytes always give a compressed block.
 *   rejects   n of 0 or larger than LZB_MAX_INPUT: returns 0, writes nothing
 *             and leaves state untouched.
 *   access    reads no byte outside the n bytes of src; writes only the
 *             block's bytes to dst, except the 5 - n filler bytes of a block
 *             of 1 to 4 data bytes, which are left as they were.
 *   state     may hold anything before the call and never changes the block:
 *             the 4096 positions are cleared at the start, `reserved` is set
 *             to 0 at the end, `unused` is never touched. Allocates nothing. */
LZB_API size_t lzb_compress(const void *src, void *dst, size_t n, compress_state *state);

/* lzb_decompress: decodes one block into out.
 *   requires  out has room for lzb_size_decompressed(block) bytes; for a block
 *             from outside, the safety contract above holds (checked by the
 *             caller first).
 *   returns   that size, for a valid block, compressed or stored.
 *   rejects   with 0 a block that breaks the format: a size of 0; a total
 *             length below the header's; a stored block whose payload is not
 *             exactly its size; a control word without bit 31; a token stream
 *             that ends early or leaves bytes after it (beyond the 9-byte
 *             minimum payload); a 3-byte token whose length is below 18; a
 *             match before position 3, after size - 11, or ending after
 *             size - 4; a match flag above the last item; a table entry that
 *             does not name output written in this call at least 3 bytes
 *             back. The checks are a comparison or two per token or run of
 *             literals, never per byte. On 0, bytes of out may have been
 *             written, but none outside its size bytes.
 *   access    reads no byte outside the block's total length; writes no byte
 *             outside the size bytes of out.
 *   state     never cleared: a valid block names only positions it
 *             registered itself, so a state from malloc, or one left over
 *             from a block whose output is freed since, decodes it the same.
 *             (A damaged block whose token names a stale entry that still
 *             happens to point into this output may decode to garbage of the
 *             stated size: checksums are the container's business.) After a
 *             compressed block, `trailing` is 0 and `position_table` points
 *             into out; a stored block leaves table and markers alone.
 *             Allocates nothing. */
LZB_API size_t lzb_decompress(const void *block, void *out, decompress_state *state);

/* The three size queries read a block's header as it is.
 *   requires  the header's bytes are readable: byte 0 for lzb_size_header;
 *             bytes 0..2 of a short header, 0..8 of a long one, for the others.
 *   returns   lzb_size_header: 9 when bit 1 of the flag byte is set, else 3.
 *             lzb_size_compressed: the block's total length (byte 1, or
 *             bytes 1..4). lzb_size_decompressed: the uncompressed length n
 *             (byte 2, or bytes 5..8).
 *   rejects   nothing: they check nothing, and each reads only byte 0 and its
 *             own field.
 *   state     none. */
LZB_API size_t lzb_size_header(const void *block);
LZB_API size_t lzb_size_compressed(const void *block);
LZB_API size_t lzb_size_decompressed(const void *block);

/* Setting numbers of lzb_get_setting, with the value each gives. */
#define LZB_SETTING_LEVEL 0                 /* 1: compression level, bits 2-3 of every flag byte */
#define LZB_SETTING_COMPRESS_STATE_SIZE 1   /* 36872: size of compress_state */
#define LZB_SETTING_DECOMPRESS_STATE_SIZE 2 /* 36872: size of decompress_state */
#define LZB_SETTING_HISTORY 3               /* 0: bytes of history carried between blocks */
/* 0: whether the decoder tests a block against its sizes, as the format's
 * settings table has always said and callers may rely on; the decoder does
 * validate every block (see lzb_decompress). */
#define LZB_SETTING_DECODER_TESTS_SIZES 6
#define LZB_SETTING_VERSION_MAJOR 7    /* 1: format version 1.5.0 */
#define LZB_SETTING_VERSION_MINOR 8    /* 5 */
#define LZB_SETTING_VERSION_REVISION 9 /* 0 */

/* lzb_get_setting: a fixed parameter of the format or of the library.
 *   requires  nothing.
 *   returns   the value given beside the setting's LZB_SETTING_ number above.
 *   rejects   any other number (4, 5, 10 and up, negative ones): -1.
 *   state     none. */
LZB_API int32_t lzb_get_setting(int32_t setting);

#ifdef __cplusplus
}
#endif

#endif /* LZBLOCK_H */
