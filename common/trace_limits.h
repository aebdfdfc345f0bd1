// trace_limits.h - the fixed sizes of the trace that the agent writes and that every reader, test
// and benchmark relies on. The agent sizes its buffers by them; the reader takes them as the
// largest chunk and text a valid trace holds.
//
// Each value is a literal on a line of its own: CMake reads them from here into trace_limits.py
// for the Python tests (common/CMakeLists.txt), so this file is their only home.
#ifndef SP_COMMON_TRACE_LIMITS_H
#define SP_COMMON_TRACE_LIMITS_H

#include <cstddef>
#include <cstdint>

#include "lzblock.h"

// The agent's trace buffer; no block that the agent writes decodes to more.
inline constexpr int32_t kBufferCapacity = 10100000;
// A pass that leaves more than this in the trace buffer makes the writer flush it as one chunk.
inline constexpr int32_t kFlushThreshold = 10000000;
// The line buffer in which each record is formatted: a record with its line feed is at most one
// byte less.
inline constexpr int32_t kLineCapacity = 1000;
// The agent's block buffer; no chunk of a trace is longer.
inline constexpr size_t kBlockCapacity = 10100400;
// The codec's working state, of the compressor and of the decompressor alike.
inline constexpr size_t kCompressStateSize = 36872;

static_assert(kBlockCapacity == size_t{kBufferCapacity} + LZB_MAX_OVERHEAD,
              "the block buffer holds the block of a full trace buffer with the codec's largest overhead");
static_assert(kCompressStateSize == LZB_STATE_SIZE && kCompressStateSize == sizeof(compress_state) &&
                  kCompressStateSize == sizeof(decompress_state),
              "one state size for the compressor and the decompressor");
static_assert(kFlushThreshold + kLineCapacity <= kBufferCapacity,
              "a pass that does not flush leaves room for at least one more record");
static_assert(kBlockCapacity <= LZB_MAX_INPUT, "a full trace buffer is one block");

#endif
