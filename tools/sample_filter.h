// sample_filter.h - which thread samples a view keeps, and which frames it shows.
//
// A thread sample is kept when its state class is in the --state set, its
// thread name (converted to standard UTF-8) matches --thread and no
// --exclude-thread, its stack has a frame that matches an --include-frame
// (when any is given) and none that matches an --exclude-frame, and it has a
// frame left to draw. --hide-frame drops the matching frames from the stacks
// drawn, after the tests above. Frame patterns are searched in the frame text
// as views show it, "java/util/HashMap.put" (see names.h); a '.' in a pattern
// matches the '/' too. Everything here depends on one record's data alone.
#ifndef SPTRACE_SAMPLE_FILTER_H
#define SPTRACE_SAMPLE_FILTER_H

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "state_class.h"

namespace sptrace {

// What the frame patterns make of one distinct frame; computed once per frame.
enum frame_flag : uint8_t {
  ff_idle = 1,     // a known wait (state classes)
  ff_include = 2,  // matches an --include-frame
  ff_exclude = 4,  // matches an --exclude-frame
  ff_hide = 8,     // matches a --hide-frame
};

struct frame_patterns {
  std::vector<std::regex> include, exclude, hide;
  idle_frames idle;  // the table of known waits and --idle-frame
  // The flags of the frame with this text ("pkg/Class.method").
  uint8_t flags_of(std::string_view frame_text) const;
};

struct thread_patterns {
  std::vector<std::regex> include;  // --thread: all must match (one is the usual)
  std::vector<std::regex> exclude;  // --exclude-thread: none may match
  bool keep(std::string_view thread_name) const;
};

// The class of a record whose innermost written frame has flags innermost
// (0 without frames).
inline thread_class sample_class(uint32_t jvmti_state, uint8_t innermost_flags) {
  return classify_thread(jvmti_state, (innermost_flags & ff_idle) != 0);
}

// Whether a stack with these frames' flags passes the frame patterns: one
// frame matches an --include-frame (when any_include), none an
// --exclude-frame, and a frame is left once the hidden ones are dropped.
bool keep_stack(const uint8_t *flags, size_t n, bool any_include);

}  // namespace sptrace

#endif
