// pprof_export.h - pprof's profile.proto, written by a small encoder of its own.
//
// The message is a handful of repeated fields of varints and strings, so the
// encoder writes the wire format directly (varints, length-delimited fields,
// packed repeated location ids) instead of building a libprotobuf message tree:
// no generated code, no runtime library, and one pass over the aggregated
// samples. The file is the message gzip-compressed, which is what pprof reads.
#ifndef SPTRACE_PPROF_EXPORT_H
#define SPTRACE_PPROF_EXPORT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sptrace {

// Label values of one sample, as string table indices (see pprof_writer::string).
struct pprof_labels {
  int64_t thread = 0;  // thread name
  int64_t state = 0;   // state class
  int64_t episode_id = 0;
  int64_t episode_name = 0;
  int64_t file = 0;  // trace file, when several are read as one (0: none)
};

struct pprof_writer {
  pprof_writer();
  // Index of s in the string table; index 0 is the empty string.
  int64_t string(std::string_view s);
  // Location id of a frame (one location and one function per distinct
  // name): name is "package/Class.method", file the class.
  uint64_t location(std::string_view name, std::string_view file);
  // Id of a stack of location ids, innermost first.
  uint32_t stack(const uint64_t *locations, size_t n);
  // Adds count thread samples of wall time wall_ns on stack with labels;
  // samples with the same stack and labels are merged, as pprof would.
  void sample(uint32_t stack, const pprof_labels &labels, int64_t count, int64_t wall_ns);
  // The serialized Profile message. duration_ns: the span of the samples;
  // period_ns: the mean pass interval.
  std::string serialize(int64_t duration_ns, int64_t period_ns) const;

  // Byte strings interned to dense ids.
  // Looked up by string_view, so that a key met before costs no string.
  struct key_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct interned {
    std::unordered_map<std::string, uint32_t, key_hash, std::equal_to<>> ids;
    std::vector<const std::string *> keys;
    uint32_t intern(std::string_view key, bool &added);
  };
  interned strings;
  interned functions;  // key: name, file string ids
  std::vector<int64_t> function_name, function_file;
  interned stacks;  // key: location ids
  std::vector<std::vector<uint64_t>> stack_locations;
  interned samples;  // key: stack id and labels
  struct values {
    uint32_t stack;
    pprof_labels labels;
    int64_t count, wall_ns;
  };
  std::vector<values> sample_values;
  int64_t key_thread, key_state, key_episode_id, key_episode_name, key_file;
  int64_t type_samples, unit_count, type_wall, unit_nanoseconds;
};

// data gzip-compressed (zlib, level 6) into out; false if zlib failed.
bool gzip_compress(std::string_view data, std::string &out);

}  // namespace sptrace

#endif
