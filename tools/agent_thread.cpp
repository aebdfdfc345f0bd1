// agent_thread.cpp - the agent's own thread among a trace's threads.
#include "agent_thread.h"

namespace sptrace {

bool agent_thread_candidate(uint32_t state, std::string_view name, size_t frames) {
  if (frames != 0 || !(state & 0x4)) return false;
  constexpr std::string_view kPrefix = "Thread-";
  // A bare "Thread-" has to fail here, because the digit loop would accept an empty suffix.
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

void agent_thread_finder::first_pass_thread(uint32_t state, std::string_view name, int64_t id, size_t frames) {
  if (agent_thread_candidate(state, name, frames)) candidates.push_back({id});
}

// Ids that were not candidates in the first pass are ignored. framed is never cleared, so one pass
// with frames rules a thread out for good, and is_agent is final only after the last record.
void agent_thread_finder::later_thread(int64_t id, size_t frames) {
  if (frames == 0) return;
  for (candidate &c : candidates)
    if (c.id == id) c.framed = true;
}

bool agent_thread_finder::is_agent(int64_t id) const {
  for (const candidate &c : candidates)
    if (c.id == id) return !c.framed;
  return false;
}

}  // namespace sptrace
