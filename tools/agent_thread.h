// agent_thread.h - recognising the agent's own sampling thread in a trace.
//
// The agent's thread is a Java thread made with Thread(), so the JVM names it
// "Thread-N" from the application's own sequence (usually Thread-0). No record
// marks it. The rule: a thread that in the first pass of the trace is
// runnable, has no frame records and is named "Thread-" and digits, and that
// has no frame records in any later pass either, is the agent's. The first
// pass is taken before the application's main method runs, when no thread of
// the application's own is frameless; a JNI-attached thread that happened to
// be frameless then would show frames later, or else is drawn in no stack
// view anyway.
#ifndef SPTRACE_AGENT_THREAD_H
#define SPTRACE_AGENT_THREAD_H

#include <cstdint>
#include <string_view>
#include <vector>

namespace sptrace {

// Whether a thread record could be the agent's (frameless, runnable, named
// Thread-N).
bool agent_thread_candidate(uint32_t jvmti_state, std::string_view name, size_t frame_records);

// Feed it every thread record, in trace order or (for the first pass) in any
// order; ask at the end.
struct agent_thread_finder {
  struct candidate {
    int64_t id;
    bool framed = false;  // showed frames in some pass: not the agent's
  };
  std::vector<candidate> candidates;  // from the first pass
  bool first_pass_done = false;
  // A thread record of the first pass.
  void first_pass_thread(uint32_t jvmti_state, std::string_view name, int64_t id, size_t frame_records);
  // A thread record of a later pass.
  void later_thread(int64_t id, size_t frame_records);
  bool is_agent(int64_t id) const;
};

}  // namespace sptrace

#endif
