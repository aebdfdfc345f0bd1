// profile.h - stacks of a trace counted by distinct stack, for collapse, top and flame.
#ifndef SPTRACE_PROFILE_H
#define SPTRACE_PROFILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "views.h"

namespace sptrace {

// Byte strings interned to dense ids, in an open-addressing table.
struct intern_table {
  std::vector<uint64_t> slots;    // (hash high 32 bits) << 32 | (id + 1); 0 = empty
  std::vector<uint64_t> offsets;  // start of id's key in arena; one extra at the end
  std::string arena;
  intern_table();
  uint32_t intern(std::string_view key);
  uint32_t find(std::string_view key) const;  // UINT32_MAX when absent
  std::string_view key(uint32_t id) const {
    return std::string_view(arena).substr(offsets[id], offsets[id + 1] - offsets[id]);
  }
  size_t size() const { return offsets.size() - 1; }
};

uint64_t hash_bytes(const void *p, size_t n);

// Frame kinds, the first byte of a frame key in profile::frames.
inline constexpr char kFrameJava = 'J';       // then "method\tclassSignature"
inline constexpr char kFrameThread = 'T';     // then the thread name (--per-thread root)
inline constexpr char kFrameTruncated = 'X';  // the [truncated] root

struct profile {
  intern_table frames;  // kind byte + text
  // Frame sequences of threads, innermost first. A sequence is interned by the
  // raw bytes of its frame records where it came as one region, else by its
  // frame ids after a 0x01 byte (no record line starts with that byte).
  intern_table sequences;
  std::vector<uint64_t> seq_start{0};  // per sequence: offset in seq_frames, one extra at the end
  std::vector<uint32_t> seq_frames;
  std::vector<uint32_t> seq_lines;  // per sequence: its number of frame records
  // A stack is (sequence, [truncated] root or not, thread root frame or none).
  intern_table stacks;
  std::vector<uint64_t> counts;  // per stack id
  uint32_t truncated_frame = 0;
  uint64_t total = 0;   // thread samples counted
  uint64_t passes = 0;  // passes that passed the filters
  std::string title;    // file and filters
};

// Reads the trace of o.file and counts its stacks by o's filters and view
// options. Returns the exit status of the reading (kExitOk, kExitPartial, ...).
int build_profile(const options &o, profile &p);

// Frames of stack id, innermost first, roots included.
std::vector<uint32_t> stack_frames(const profile &p, uint32_t id);

// The text of a frame as views show it: "java/util/HashMap.put" (with
// --dotted "java.util.HashMap.put"), "[truncated]", or the thread name.
// Never holds a ';'.
std::string frame_text(const profile &p, uint32_t frame, bool dotted);

}  // namespace sptrace

#endif
