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
  std::string_view key(uint32_t id) const {
    return std::string_view(arena).substr(offsets[id], offsets[id + 1] - offsets[id]);
  }
  size_t size() const { return offsets.size() - 1; }
};

uint64_t hash_bytes(const void *p, size_t n);

// Frame kinds, the first byte of a frame key in profile::frames.
inline constexpr char kFrameJava = 'J';      // then "method\tclassSignature"
inline constexpr char kFrameThread = 'T';    // then the thread name (--per-thread root)
inline constexpr char kFrameTruncated = 'X'; // the [truncated] root

struct profile {
  intern_table frames;            // kind byte + text
  intern_table stacks;            // frame ids, innermost first, as bytes
  std::vector<uint64_t> counts;   // per stack id
  uint64_t total = 0;             // thread samples counted
  uint64_t passes = 0;            // passes that passed the filters
  std::string title;              // file and filters
};

// Reads the trace of o.file and counts its stacks by o's filters and view
// options. Returns the exit status of the reading (kExitOk, kExitPartial, ...).
int build_profile(const options &o, profile &p);

// The text of a frame as views show it: "java/util/HashMap.put" (with
// --dotted "java.util.HashMap.put"), "[truncated]", or the thread name.
// Never holds a ';'.
std::string frame_text(const profile &p, uint32_t frame, bool dotted);

}  // namespace sptrace

#endif
