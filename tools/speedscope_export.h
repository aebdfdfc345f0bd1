// speedscope_export.h - speedscope's JSON file format: one sampled profile per
// thread, its samples in time order and weighted by the pass interval.
#ifndef SPTRACE_SPEEDSCOPE_EXPORT_H
#define SPTRACE_SPEEDSCOPE_EXPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sptrace {

struct speedscope_writer {
  // Index of a frame in the shared frame list, one per distinct name.
  uint32_t frame(std::string_view name, std::string_view file);
  // A stack of frame indices, innermost first; its id.
  uint32_t stack(const uint32_t *frames, size_t n);
  // The profile of a thread, by a key that tells threads apart (its id and
  // name); name is what speedscope shows.
  uint32_t profile(std::string_view key, std::string_view name);
  // The next sample of profile p in time order. A sample on the same stack as
  // the one before it in that profile adds to it, which every view of
  // speedscope shows the same and which keeps long idle stretches small.
  void sample(uint32_t p, uint32_t stack, int64_t weight_ns);
  // Writes the file: false on a write error.
  bool write(FILE *out, std::string_view name, std::string_view exporter) const;

  struct frame_info {
    std::string name, file;
  };
  std::unordered_map<std::string, uint32_t> frame_ids;
  std::vector<frame_info> frames;
  std::unordered_map<std::string, uint32_t> stack_ids;
  std::vector<std::vector<uint32_t>> stacks;  // innermost first
  struct thread_profile {
    std::string name;
    std::vector<uint32_t> stacks;
    std::vector<int64_t> weights;
    int64_t total = 0;
  };
  std::unordered_map<std::string, uint32_t> profile_ids;
  std::vector<thread_profile> profiles;
};

}  // namespace sptrace

#endif
