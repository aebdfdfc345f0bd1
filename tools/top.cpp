// top.cpp - `sptrace top`: the hottest methods by self and by total samples;
// with --follow, of a trace that grows, over the whole run or a window.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <memory>

#include "command_line.h"
#include "escape.h"
#include "follow.h"

namespace sptrace {

namespace {

// Under the tables: what the self column can and cannot say.
constexpr char kSafepointNote[] =
    "\nStacks are taken at safepoints: the innermost frame is where the thread reached the next safepoint\n"
    "poll, not the instruction it was running. Small methods that the JIT inlines have no poll of their\n"
    "own, so their time is charged to their callers and their samples read low.\n";

// The two tables of stacks counted in counts (by stack id of p), of total
// samples in passes passes.
void print_top(FILE *out, const profile &p, const std::vector<uint64_t> &counts, uint64_t total_samples,
               uint64_t passes, const std::string &span, const options &o) {
  const size_t nf = p.frames.size();
  std::vector<uint64_t> self(nf, 0), total(nf, 0);
  std::vector<uint32_t> seen(nf, UINT32_MAX);
  for (uint32_t id = 0; id < counts.size(); id++) {
    const uint64_t n = counts[id];
    if (n == 0) continue;
    std::vector<uint32_t> f = stack_frames(p, id);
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
  fprintf(out, "Hot methods of %s\n%" PRIu64 " samples in %" PRIu64 " passes%s\n", printable(p.title).c_str(),
          total_samples, passes, span.c_str());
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
    fprintf(out, "\n%s\n", heading);
    fprintf(out, "%10s %7s %10s %7s  %s\n", "self", "self%", "total", "total%", "method");
    for (uint32_t i : order) {
      const uint64_t s = self_first ? primary[i] : secondary[i];
      const uint64_t t = self_first ? secondary[i] : primary[i];
      fprintf(out, "%10" PRIu64 " %6.2f%% %10" PRIu64 " %6.2f%%  %s\n", s,
              total_samples ? 100.0 * double(s) / double(total_samples) : 0.0, t,
              total_samples ? 100.0 * double(t) / double(total_samples) : 0.0,
              printable(frame_text(p, i, o.dotted)).c_str());
    }
    if (order.empty()) fprintf(out, "%10s\n", "(none)");
  };
  table("By self samples (the method was the innermost frame at the sample):", self, total, true);
  table("By total samples (the method was on the stack):", total, self, false);
  fprintf(out, "%s", kSafepointNote);
}

// The stacks of the passes of the last window seconds of the trace (by its
// own clock, up to the newest pass read), counted as passes come and go.
struct window_counts {
  int64_t window = 0;  // ns
  std::vector<uint64_t> counts;
  uint64_t total = 0, passes = 0;
  int64_t newest = 0;
  struct kept_pass {
    int64_t time;
    std::vector<uint32_t> stacks;
  };
  std::deque<kept_pass> kept;

  void pass(const pass_info &ps) {
    if (!ps.kept) return;
    newest = std::max(newest, ps.time);
    kept.push_back({ps.time, {}});
    passes++;
    while (!kept.empty() && kept.front().time < newest - window) {
      for (uint32_t s : kept.front().stacks) counts[s]--;
      total -= kept.front().stacks.size();
      passes--;
      kept.pop_front();
    }
  }
  void sample(const thread_sample &t) {
    if (t.stack == kNoStack || kept.empty()) return;
    if (t.stack >= counts.size()) counts.resize(t.stack + 1, 0);
    counts[t.stack]++;
    total++;
    kept.back().stacks.push_back(t.stack);
  }
};

std::string seconds_text(double s) {
  char b[64];
  snprintf(b, sizeof b, "%.1f s", s);
  return b;
}

}  // namespace

int run_top(const options &o) {
  if (o.follow) {
    follow_view view;
    if (o.window_seconds > 0) {
      auto w = std::make_shared<window_counts>();
      w->window = int64_t(o.window_seconds * 1e9);
      view.sink.pass = [w](const pass_info &ps) { w->pass(ps); };
      view.sink.sample = [w](const thread_sample &t) { w->sample(t); };
      view.render = [w, &o](FILE *out, const profile &p) {
        print_top(out, p, w->counts, w->total, w->passes,
                  ", the last " + seconds_text(o.window_seconds) + " up to " + seconds_text(double(w->newest) / 1e9),
                  o);
      };
    } else {
      view.render = [&o](FILE *out, const profile &p) { print_top(out, p, p.counts, p.total, p.passes, "", o); };
    }
    return run_follow(o, o, view);
  }
  profile p;
  int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  print_top(stdout, p, p.counts, p.total, p.passes, "", o);
  fflush(stdout);
  return status;
}

}  // namespace sptrace
