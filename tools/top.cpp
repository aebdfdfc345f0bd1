// top.cpp - `sptrace top`: the hottest methods by self and by total samples.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "command_line.h"
#include "escape.h"

namespace sptrace {

int run_top(const options &o) {
  profile p;
  int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  const size_t nf = p.frames.size();
  std::vector<uint64_t> self(nf, 0), total(nf, 0);
  std::vector<uint32_t> seen(nf, UINT32_MAX);
  for (uint32_t id = 0; id < p.counts.size(); id++) {
    std::vector<uint32_t> f = stack_frames(p, id);
    const uint64_t n = p.counts[id];
    // The innermost Java frame is the one running; roots are not methods.
    for (uint32_t fr : f) {
      char kind = p.frames.key(fr)[0];
      if (kind != kFrameJava) continue;
      self[fr] += n;
      break;
    }
    for (uint32_t fr : f) {
      if (seen[fr] == id || p.frames.key(fr)[0] != kFrameJava) continue;
      seen[fr] = id;  // a recursive method counts once per stack
      total[fr] += n;
    }
  }
  printf("Hot methods of %s\n%" PRIu64 " samples in %" PRIu64 " passes\n", printable(p.title).c_str(), p.total,
         p.passes);
  auto table = [&](const char *heading, const std::vector<uint64_t> &primary, const std::vector<uint64_t> &secondary,
                   bool self_first) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < nf; i++)
      if (primary[i]) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (primary[a] != primary[b]) return primary[a] > primary[b];
      return secondary[a] > secondary[b] || (secondary[a] == secondary[b] && a < b);
    });
    if (order.size() > o.limit) order.resize(o.limit);
    printf("\n%s\n", heading);
    printf("%10s %7s %10s %7s  %s\n", "self", "self%", "total", "total%", "method");
    for (uint32_t i : order) {
      const uint64_t s = self_first ? primary[i] : secondary[i];
      const uint64_t t = self_first ? secondary[i] : primary[i];
      printf("%10" PRIu64 " %6.2f%% %10" PRIu64 " %6.2f%%  %s\n", s,
             p.total ? 100.0 * double(s) / double(p.total) : 0.0, t,
             p.total ? 100.0 * double(t) / double(p.total) : 0.0, printable(frame_text(p, i, o.dotted)).c_str());
    }
    if (order.empty()) printf("%10s\n", "(none)");
  };
  table("By self samples (the method was running):", self, total, true);
  table("By total samples (the method was on the stack):", total, self, false);
  fflush(stdout);
  return status;
}

}  // namespace sptrace
