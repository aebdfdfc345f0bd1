// filter.h - which passes and thread samples of a trace a view counts.
#ifndef SPTRACE_FILTER_H
#define SPTRACE_FILTER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trace_reader.h"

namespace sptrace {

// Thread-state classes of the filter, from the JVMTI state bits of a thread record.
enum state_class : unsigned {
  st_runnable = 1,   // JVMTI_THREAD_STATE_RUNNABLE 0x4 (in native code or not)
  st_native = 2,     // JVMTI_THREAD_STATE_IN_NATIVE 0x400000
  st_blocked = 4,    // JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER 0x400
  st_waiting = 8,    // JVMTI_THREAD_STATE_WAITING 0x80 without SLEEPING
  st_sleeping = 16,  // JVMTI_THREAD_STATE_SLEEPING 0x40
  st_all = 0x80000000u,
};
unsigned state_classes_of(uint32_t jvmti_state);

struct filter_options {
  std::string thread_text;
  std::optional<std::regex> thread_re;
  unsigned state_mask = 0;  // 0: the command's default
  std::string state_text;
  bool episode_id_set = false;
  int64_t episode_id = 0;
  std::string episode_name_text;
  std::optional<std::regex> episode_re;
  bool from_set = false, to_set = false;
  double from = 0, to = 0;  // seconds since the first sample of the file
  int instrumented = 0;     // 0 any, 1 only, -1 exclude
};

// The filter settings in words, for titles: "state runnable, thread ~worker".
std::string describe_filters(const filter_options &o);

// Hash of names looked up by string_view without making a string.
struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using match_cache = std::unordered_map<std::string, bool, name_hash, std::equal_to<>>;

// Decides per pass and per thread; caches regex results per distinct name.
// One filter reads one file: the time of --from and --to counts from its
// first sample.
struct trace_filter {
  const filter_options *opt = nullptr;
  bool have_first = false;
  int64_t first_time = 0;
  match_cache thread_cache;
  match_cache episode_cache;
  bool pass(const sample_fields &s);
  bool thread(const thread_fields &t);
  bool instrumented(bool flag) const { return opt->instrumented == 0 || (opt->instrumented > 0) == flag; }
};

}  // namespace sptrace

#endif
