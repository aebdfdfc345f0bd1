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

#include "sample_filter.h"
#include "state_class.h"
#include "trace_reader.h"

namespace sptrace {

struct filter_options {
  std::string thread_text;
  std::optional<std::regex> thread_re;
  std::vector<std::string> exclude_thread_text;  // --exclude-thread, in exclude_thread_re
  std::vector<std::regex> exclude_thread_re;
  unsigned state_mask = 0;  // classes (class_bit of thread_class); 0: the command's default
  std::string state_text;
  // --include-frame, --exclude-frame, --hide-frame and --idle-frame, as given
  // and compiled (frames.include, .exclude, .hide, .idle.extra).
  std::vector<std::string> include_frame_text, exclude_frame_text, hide_frame_text, idle_frame_text;
  frame_patterns frames;
  bool raw_names = false;  // generated class names as the trace has them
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

// Whether any frame pattern (include, exclude, hide) is given.
inline bool has_frame_patterns(const filter_options &o) {
  return !o.frames.include.empty() || !o.frames.exclude.empty() || !o.frames.hide.empty();
}

// Decides per pass and per thread; caches regex results per distinct name.
// Names are matched in standard UTF-8, converted once per distinct name.
// One filter reads one file: the time of --from and --to counts from its
// first sample.
struct trace_filter {
  const filter_options *opt = nullptr;
  bool have_first = false;
  int64_t first_time = 0;
  match_cache thread_cache;
  match_cache exclude_cache;  // true: an --exclude-thread matches
  match_cache episode_cache;
  bool pass(const sample_fields &s);
  // Whether a thread record may be kept: its name passes the thread patterns
  // and its state may be of a class in the mask (a runnable record's class
  // waits for its innermost frame: idle, or running or native).
  bool thread(const thread_fields &t);
  bool instrumented(bool flag) const { return opt->instrumented == 0 || (opt->instrumented > 0) == flag; }
};

}  // namespace sptrace

#endif
