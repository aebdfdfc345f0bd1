// stats.cpp - `sptrace stats`: passes, timing, threads, states and episodes.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "agent_thread.h"
#include "command_line.h"
#include "escape.h"
#include "follow.h"

namespace sptrace {

namespace {

// Log-linear histogram of durations in nanoseconds: exact below 128, then 128
// buckets per power of two (relative error below 0.8%), so its size does not
// grow with the trace.
struct histogram {
  static constexpr int kSub = 128;
  std::vector<uint64_t> buckets = std::vector<uint64_t>(kSub + 57 * kSub, 0);
  uint64_t count = 0;
  long double sum = 0;
  int64_t max = INT64_MIN;
  int64_t min = INT64_MAX;

  static size_t index(uint64_t v) {
    if (v < kSub) return size_t(v);
    int e = 63 - __builtin_clzll(v);  // >= 7
    return size_t(kSub + (e - 7) * kSub + ((v >> (e - 7)) & (kSub - 1)));
  }
  static double value(size_t i) {
    if (i < kSub) return double(i);
    size_t e = (i - kSub) / kSub + 7, sub = (i - kSub) % kSub;
    double lo = std::ldexp(double(kSub + sub), int(e) - 7);
    return lo + std::ldexp(0.5, int(e) - 7);
  }
  void add(int64_t v) {
    count++;
    sum += v;
    max = std::max(max, v);
    min = std::min(min, v);
    buckets[index(v < 0 ? 0 : uint64_t(v))]++;
  }
  double quantile(double q) const {
    uint64_t rank = uint64_t(std::ceil(q * double(count)));
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); i++) {
      seen += buckets[i];
      // A bucket's middle, but never outside the values seen.
      if (seen >= rank) return std::clamp(value(i), double(std::max<int64_t>(min, 0)), double(max));
    }
    return double(max);
  }
};

std::string duration(double ns) {
  char b[48];
  if (ns < 1e3)
    snprintf(b, sizeof b, "%.0f ns", ns);
  else if (ns < 1e6)
    snprintf(b, sizeof b, "%.1f us", ns / 1e3);
  else if (ns < 1e9)
    snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
  else
    snprintf(b, sizeof b, "%.3f s", ns / 1e9);
  return b;
}

// Passes and samples from the profile builder, as stats counts them.
struct stats_counter {
  uint64_t passes = 0, whole = 0, samples = 0;
  bool have_time = false;
  int64_t first_time = 0, last_time = 0;
  histogram pause, agent;
  bool prev_end_valid = false;  // the previous pass of the file was kept and ended
  uint32_t prev_file = 0;
  int64_t prev_end = 0;
  uint64_t by_class[kThreadClasses] = {};
  // Per profile::threads index, its samples by class, and what tells the
  // agent's own thread (agent_thread.h): frameless and runnable in the first
  // pass, and frameless in every pass.
  std::vector<std::array<uint64_t, kThreadClasses>> classes_of_thread;
  std::vector<uint8_t> agent_like;          // 1: frameless and runnable in the first pass; 2: showed frames
  std::vector<uint64_t> passes_of_episode;  // by profile::episodes index
  std::vector<uint64_t> samples_of_thread;  // by profile::threads index

  void pass(const pass_info &ps) {
    const bool prev = prev_end_valid && prev_file == ps.file;
    prev_end_valid = false;
    if (!ps.kept) return;
    if (prev) pause.add(ps.time - prev_end);
    passes++;
    if (!have_time) first_time = last_time = ps.time, have_time = true;
    last_time = std::max(last_time, ps.time);
    if (ps.episode >= passes_of_episode.size()) passes_of_episode.resize(ps.episode + 1, 0);
    passes_of_episode[ps.episode]++;
    if (ps.has_end) {
      whole++;
      agent.add(ps.end - ps.time);
      last_time = std::max(last_time, ps.end);
      prev_end_valid = true;
      prev_file = ps.file;
      prev_end = ps.end;
    }
  }
  void sample(const thread_sample &t) {
    samples++;
    by_class[t.cls]++;
    if (t.thread >= samples_of_thread.size()) {
      samples_of_thread.resize(t.thread + 1, 0);
      classes_of_thread.resize(t.thread + 1, {});
      agent_like.resize(t.thread + 1, 0);
    }
    samples_of_thread[t.thread]++;
    classes_of_thread[t.thread][t.cls]++;
    uint8_t &a = agent_like[t.thread];
    if (!t.frameless)
      a = 2;
    else if (t.pass == 0 && a == 0 && (t.state & 0x4))
      a = 1;
  }
  bool is_agent(const profile &p, uint32_t thread) const {
    return thread < agent_like.size() && agent_like[thread] == 1 &&
           agent_thread_candidate(0x4, thread_name(p, thread), 0);
  }
};

// The pause between passes is the random pause the run asked for, then the
// snapshot with its stop of the application (and the sleep's lateness).
// The trace does not record samplingRatio; given it, what lies beyond the
// pause asked is shown.
void print_pause_asked(FILE *out, const histogram &pause, const options &o) {
  if (pause.count == 0) return;
  if (!o.sampling_ratio_set) {
    fprintf(out, "  %-24s --sampling-ratio US compares it with the pause the run asked for\n", "");
    return;
  }
  // The pause is rand() % samplingRatio microseconds: 0 to |ratio| - 1, evenly.
  const int64_t r = o.sampling_ratio < 0 ? -o.sampling_ratio : o.sampling_ratio;
  const double asked = r > 1 ? double(r - 1) / 2 * 1e3 : 0;
  const double beyond = double(pause.sum / pause.count) - asked;
  fprintf(out,
          "  %-24s %s%s per pass, beside the mean pause of %s that samplingRatio %" PRId64
          " asks:\n"
          "  %-24s the snapshot with its stop of the application, and the sleep's lateness\n",
          "beyond the pause asked", beyond < 0 ? "-" : "", duration(beyond < 0 ? -beyond : beyond).c_str(),
          duration(asked).c_str(), o.sampling_ratio, "");
}

void print_hist(FILE *out, const char *label, const histogram &h, bool with_max) {
  if (h.count == 0) {
    fprintf(out, "%-26s (none)\n", label);
    return;
  }
  fprintf(out, "%-26s mean %s, p50 %s, p99 %s", label, duration(double(h.sum / h.count)).c_str(),
          duration(h.quantile(0.5)).c_str(), duration(h.quantile(0.99)).c_str());
  if (with_max) fprintf(out, ", max %s", duration(double(h.max)).c_str());
  fprintf(out, "  (%" PRIu64 ")\n", h.count);
}

void print_stats(FILE *out, const profile &p, const stats_counter &b, const options &o, const std::string &span) {
  fprintf(out, "Statistics of %s%s\n", printable(p.title).c_str(), span.c_str());
  fprintf(out, "%-26s %" PRIu64 " (%" PRIu64 " with end record)\n", "passes", b.passes, b.whole);
  fprintf(out, "%-26s %s\n", "time span",
          b.have_time ? duration(double(b.last_time - b.first_time)).c_str() : "(none)");
  print_hist(out, "pause between passes", b.pause, false);
  print_pause_asked(out, b.pause, o);
  print_hist(out, "agent time per pass", b.agent, true);
  // A pass's times are taken after GetAllStackTraces returns: the stop of
  // the application for the snapshot lies before them.
  if (b.agent.count)
    fprintf(out,
            "  %-24s from the snapshot's return to the end record; the snapshot's stop of\n"
            "  %-24s the application is not in it (-Xlog:safepoint measures that)\n",
            "", "");
  // The agent's own thread is listed apart, and left out of the counts.
  std::vector<uint32_t> agent;
  uint64_t samples = b.samples;
  uint64_t by_class[kThreadClasses];
  std::copy(std::begin(b.by_class), std::end(b.by_class), by_class);
  for (uint32_t i = 0; i < b.samples_of_thread.size(); i++) {
    if (!b.samples_of_thread[i] || !b.is_agent(p, i)) continue;
    agent.push_back(i);
    samples -= b.samples_of_thread[i];
    for (int c = 0; c < kThreadClasses; c++) by_class[c] -= b.classes_of_thread[i][c];
  }
  // Threads as (name, id), ordered by samples and then by "name\0id".
  std::vector<std::pair<std::string, uint64_t>> th;
  for (uint32_t i = 0; i < b.samples_of_thread.size(); i++)
    if (b.samples_of_thread[i] && !b.is_agent(p, i))
      th.emplace_back(std::string(thread_name(p, i)) + '\0' + std::to_string(thread_id(p, i)), b.samples_of_thread[i]);
  fprintf(out, "%-26s %" PRIu64 " of %zu threads\n", "thread samples", samples, th.size());
  for (uint32_t i : agent)
    fprintf(out, "%-26s %s (id %" PRId64 "): %" PRIu64 " samples, left out of the counts below\n", "agent thread",
            printable(thread_name(p, i)).c_str(), thread_id(p, i), b.samples_of_thread[i]);
  if (p.dropped_threads || p.bad_lines)
    fprintf(out, "%-26s %" PRIu64 " broken lines, %" PRIu64 " thread samples dropped\n", "damaged records", p.bad_lines,
            p.dropped_threads);

  fprintf(out, "\nSamples per state class:\n");
  for (int k = 0; k < kThreadClasses; k++)
    fprintf(out, "  %-10s %10" PRIu64 " %6.2f%%  %s\n", thread_class_name(thread_class(k)), by_class[k],
            samples ? 100.0 * double(by_class[k]) / double(samples) : 0.0, thread_class_meaning(thread_class(k)));

  std::sort(th.begin(), th.end(),
            [](auto &x, auto &y) { return x.second != y.second ? x.second > y.second : x.first < y.first; });
  fprintf(out, "\nThreads by samples (name, id):\n");
  for (size_t i = 0; i < th.size() && i < o.limit; i++) {
    size_t nul = th[i].first.rfind('\0');  // a name may hold U+0000 itself
    fprintf(out, "  %10" PRIu64 "  %s  (id %s)\n", th[i].second, printable(th[i].first.substr(0, nul)).c_str(),
            th[i].first.substr(nul + 1).c_str());
  }
  if (th.size() > o.limit) fprintf(out, "  ... %zu more\n", th.size() - o.limit);

  std::map<std::pair<int64_t, std::string>, uint64_t> episodes;
  for (uint32_t i = 0; i < b.passes_of_episode.size(); i++)
    if (b.passes_of_episode[i]) episodes[{episode_id(p, i), std::string(episode_name(p, i))}] += b.passes_of_episode[i];
  // Outside any episode the tracker holds -1 and "": a trace that never had
  // another value has no episode to show.
  const bool any_episode = std::any_of(episodes.begin(), episodes.end(),
                                       [](const auto &e) { return e.first.first != -1 || !e.first.second.empty(); });
  if (!any_episode) return;
  fprintf(out, "\nEpisodes (tracker thread id, name): passes\n");
  size_t shown = 0;
  for (auto &[k, n] : episodes) {
    if (shown++ == o.limit) {
      fprintf(out, "  ... %zu more\n", episodes.size() - o.limit);
      break;
    }
    fprintf(out, "  %10" PRIu64 "  %" PRId64 "  %s\n", n, k.first, printable(k.second).c_str());
  }
}

// The passes of the last window seconds of the trace, up to the newest one
// read, each with its samples, counted afresh for each table.
struct window_passes {
  int64_t window = 0;  // ns
  int64_t newest = 0;
  struct kept_pass {
    pass_info pass;
    std::vector<thread_sample> samples;
  };
  std::deque<kept_pass> passes;
  void pass(const pass_info &ps) {
    newest = std::max(newest, ps.time);
    passes.push_back({ps, {}});
    while (!passes.empty() && passes.front().pass.time < newest - window) passes.pop_front();
  }
  void sample(const thread_sample &t) {
    if (!passes.empty()) passes.back().samples.push_back(t);
  }
  stats_counter count() const {
    stats_counter b;
    for (const kept_pass &k : passes) {
      b.pass(k.pass);
      for (const thread_sample &t : k.samples) b.sample(t);
    }
    return b;
  }
};

}  // namespace

int run_stats(const options &o) {
  profile_request rq = o;
  rq.stacks = false;  // stats needs no frames
  if (o.follow) {
    follow_view view;
    if (o.window_seconds > 0) {
      auto w = std::make_shared<window_passes>();
      w->window = int64_t(o.window_seconds * 1e9);
      view.sink.pass = [w](const pass_info &ps) { w->pass(ps); };
      view.sink.sample = [w](const thread_sample &t) { w->sample(t); };
      view.render = [w, &o](FILE *out, const profile &p) {
        char span[96];
        snprintf(span, sizeof span, ", the last %.1f s up to %.1f s", o.window_seconds, double(w->newest) / 1e9);
        print_stats(out, p, w->count(), o, span);
      };
    } else {
      auto b = std::make_shared<stats_counter>();
      view.sink.pass = [b](const pass_info &ps) { b->pass(ps); };
      view.sink.sample = [b](const thread_sample &t) { b->sample(t); };
      view.render = [b, &o](FILE *out, const profile &p) { print_stats(out, p, *b, o, ""); };
    }
    return run_follow(o, rq, view);
  }
  profile p;
  stats_counter b;
  sample_sink sink;
  sink.pass = [&](const pass_info &ps) { b.pass(ps); };
  sink.sample = [&](const thread_sample &t) { b.sample(t); };
  const int status = build_profile(rq, p, &sink);
  if (status == kExitUnreadable) return status;
  print_stats(stdout, p, b, o, "");
  fflush(stdout);
  return status;
}

}  // namespace sptrace
