// episodes.cpp - `sptrace episodes`: one row per episode (the tracker's
// currentThreadID and threadName of the sample records): its passes, when it
// ran, its thread samples per state class, and the methods that were running.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>

#include "command_line.h"
#include "escape.h"
#include "state_class.h"

namespace sptrace {

namespace {

constexpr size_t kTopMethods = 3;

struct episode_row {
  uint64_t passes = 0;
  int64_t first = INT64_MAX, last = INT64_MIN;  // pass times, ns since the first sample
  uint64_t by_class[kThreadClasses] = {};
  uint64_t running = 0;                         // samples of class running with a stack
  std::unordered_map<uint32_t, uint64_t> self;  // innermost Java frame of running samples
};

}  // namespace

int run_episodes(const options &o) {
  profile p;
  std::vector<episode_row> rows;
  // Per stack: its innermost Java frame (UINT32_MAX: none), found once per
  // distinct stack.
  std::vector<uint32_t> innermost;
  std::vector<bool> known;
  auto row = [&](uint32_t episode) -> episode_row & {
    if (episode >= rows.size()) rows.resize(episode + 1);
    return rows[episode];
  };
  sample_sink sink;
  sink.pass = [&](const pass_info &ps) {
    if (!ps.kept) return;
    episode_row &r = row(ps.episode);
    r.passes++;
    r.first = std::min(r.first, ps.time);
    r.last = std::max(r.last, ps.time);
  };
  sink.sample = [&](const thread_sample &t) {
    // Threads without Java frames (the VM's own, the agent's) are in no view.
    if (t.frameless) return;
    uint32_t method = UINT32_MAX;
    if (t.stack != kNoStack) {
      if (t.stack >= known.size()) {
        known.resize(t.stack + 1, false);
        innermost.resize(t.stack + 1, UINT32_MAX);
      }
      if (!known[t.stack]) {
        for (uint32_t fr : stack_frames(p, t.stack))
          if (p.frames.key(fr)[0] == kFrameJava) {
            innermost[t.stack] = fr;
            break;
          }
        known[t.stack] = true;
      }
      method = innermost[t.stack];
    }
    // The builder's class: known waits (and --idle-frame) are idle.
    episode_row &r = row(t.episode);
    r.by_class[t.cls]++;
    if (t.cls == tc_running && method != UINT32_MAX) {
      r.running++;
      r.self[method]++;
    }
  };
  const int status = build_profile(o, p, &sink);
  if (status == kExitUnreadable) return status;

  std::vector<uint32_t> order;
  uint64_t passes = 0;
  for (uint32_t e = 0; e < rows.size(); e++)
    if (rows[e].passes) {
      order.push_back(e);
      passes += rows[e].passes;
    }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (rows[a].passes != rows[b].passes) return rows[a].passes > rows[b].passes;
    if (episode_id(p, a) != episode_id(p, b)) return episode_id(p, a) < episode_id(p, b);
    return episode_name(p, a) < episode_name(p, b);
  });
  printf("Episodes of %s\n%zu episodes in %" PRIu64 " passes\n\n", printable(p.title).c_str(), order.size(), passes);
  printf("%8s %9s %9s", "passes", "from s", "to s");
  for (int c = 0; c < kThreadClasses; c++) printf(" %8s", thread_class_name(thread_class(c)));
  printf("  %-8s %-20s  %s\n", "id", "name", "top self methods of its running samples");
  size_t shown = 0;
  for (uint32_t e : order) {
    if (shown++ == o.limit) {
      printf("... %zu more\n", order.size() - o.limit);
      break;
    }
    const episode_row &r = rows[e];
    printf("%8" PRIu64 " %9.3f %9.3f", r.passes, double(r.first) / 1e9, double(r.last) / 1e9);
    for (int c = 0; c < kThreadClasses; c++) printf(" %8" PRIu64, r.by_class[c]);
    std::string name(episode_name(p, e));
    printf("  %-8" PRId64 " %-20s  ", episode_id(p, e), name.empty() ? "(none)" : printable(name).c_str());
    std::vector<std::pair<uint64_t, uint32_t>> top;
    for (auto &[frame, n] : r.self) top.push_back({n, frame});
    std::sort(top.begin(), top.end(), [&](auto &a, auto &b) {
      return a.first != b.first ? a.first > b.first
                                : frame_text(p, a.second, o.dotted) < frame_text(p, b.second, o.dotted);
    });
    for (size_t i = 0; i < top.size() && i < kTopMethods; i++)
      printf("%s%s %.0f%%", i ? ", " : "", printable(frame_text(p, top[i].second, o.dotted)).c_str(),
             100.0 * double(top[i].first) / double(r.running));
    if (top.empty()) printf("(none running)");
    printf("\n");
  }
  fflush(stdout);
  return status;
}

}  // namespace sptrace
