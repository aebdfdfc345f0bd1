// tree.cpp - `sptrace tree`: the call tree in text, or with --inverted the callers of each running method.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "call_tree.h"
#include "command_line.h"
#include "escape.h"

namespace sptrace {

// Adds each stack with a nonzero count to a call tree, weighted by that count, and prints the tree
// under a title and totals. Only kExitUnreadable from the build stops it early; a partial read
// still prints its tree and returns its own status.
int run_tree(const options &o) {
  profile p;
  const int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  call_tree t;
  for (uint32_t id = 0; id < p.counts.size(); id++) {
    if (!p.counts[id]) continue;
    std::vector<uint32_t> f = stack_frames(p, id);  // innermost first
    // Frames c, b, a go in as a, b, c for the call tree; inverted, the running method c stays
    // first.
    if (!o.inverted) std::reverse(f.begin(), f.end());
    t.add(f.data(), f.size(), p.counts[id]);
  }
  std::vector<std::string> texts(p.frames.size());
  auto name = [&](uint32_t f) {
    // Made on first use and kept by frame id, since one frame can recur in many stacks.
    if (texts[f].empty()) texts[f] = printable(frame_text(p, f, o.dotted));
    return texts[f];
  };
  printf("%s of %s\n%" PRIu64 " samples in %" PRIu64 " passes", o.inverted ? "Callers" : "Call tree",
         printable(p.title).c_str(), p.total, p.passes);
  if (o.min_percent > 0) printf("; calls under %g%% of the samples left out", o.min_percent);
  printf("\n%s\n", o.inverted ? "each running method, then the methods that called it, outwards\n" : "");
  const std::string text = call_tree_text(t, name, p.total, o.min_percent);
  fwrite(text.data(), 1, text.size(), stdout);
  // Output is buffered, so a failed write may only show at this flush.
  if (fflush(stdout) != 0) return kExitUnreadable;
  // An empty result leaves the exit status as it was.
  if (p.total == 0) fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
