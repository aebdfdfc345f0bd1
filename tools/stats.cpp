// stats.cpp - `sptrace stats`: passes, timing, threads, states and episodes.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "trace_walk.h"
#include "views.h"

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

enum { k_runnable, k_native, k_blocked, k_waiting, k_sleeping, k_other, k_classes };
const char *const kClassNames[k_classes] = {
    "runnable", "runnable, in native", "blocked (monitor entry)", "waiting", "sleeping", "other"};
int main_class(uint32_t state) {
  unsigned c = state_classes_of(state);
  if (c & st_native) return k_native;
  if (c & st_runnable) return k_runnable;
  if (c & st_blocked) return k_blocked;
  if (c & st_sleeping) return k_sleeping;
  if (c & st_waiting) return k_waiting;
  return k_other;
}

struct stats_builder {
  const options &o;
  trace_filter filter;
  uint64_t passes = 0, whole = 0, samples = 0;
  bool have_time = false;
  int64_t first_time = 0, last_time = 0;
  histogram pause, agent;
  bool prev_end_valid = false;  // the previous pass of the trace ended
  int64_t prev_end = 0;
  bool in_pass = false;
  int64_t pass_time = 0;
  uint64_t by_class[k_classes] = {};
  std::map<std::pair<int64_t, std::string>, uint64_t> episodes;
  std::unordered_map<std::string, uint64_t> threads;  // name + NUL + id
  std::string key;
  bool thread_ok = false;
  uint32_t thread_state = 0;

  explicit stats_builder(const options &opt) : o(opt) { filter.opt = &opt; }

  bool sample(const sample_fields &s) {
    const bool prev = prev_end_valid;
    prev_end_valid = false;
    if (!filter.pass(s)) {
      in_pass = false;
      return false;
    }
    if (prev) pause.add(s.time - prev_end);
    passes++;
    in_pass = true;
    pass_time = s.time;
    if (!have_time) first_time = s.time, have_time = true;
    last_time = std::max(last_time, s.time);
    episodes[{s.tracker_id, std::string(s.tracker_name)}]++;
    return true;
  }
  bool thread(const thread_fields &t) {
    thread_ok = filter.thread(t);
    if (thread_ok) {
      thread_state = t.state;
      key.assign(t.name);
      key.push_back('\0');
      key += std::to_string(t.id);
    }
    return false;  // frames are not needed
  }
  void frame(std::string_view) {}
  size_t frame_region(const char *, size_t, uint64_t &) { return SIZE_MAX; }
  void thread_end(bool instrumented) {
    if (!thread_ok || !filter.instrumented(instrumented)) return;
    samples++;
    by_class[main_class(thread_state)]++;
    threads[key]++;
  }
  void thread_dropped() {}
  void end(int64_t t) {
    if (!in_pass) return;
    whole++;
    agent.add(t - pass_time);
    last_time = std::max(last_time, t);
    prev_end_valid = true;
    prev_end = t;
    in_pass = false;
  }
};

void print_hist(const char *label, const histogram &h, bool with_max) {
  if (h.count == 0) {
    printf("%-26s (none)\n", label);
    return;
  }
  printf("%-26s mean %s, p50 %s, p99 %s", label, duration(double(h.sum / h.count)).c_str(),
         duration(h.quantile(0.5)).c_str(), duration(h.quantile(0.99)).c_str());
  if (with_max) printf(", max %s", duration(double(h.max)).c_str());
  printf("  (%" PRIu64 ")\n", h.count);
}

}  // namespace

int run_stats(const options &o) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, o.file.c_str(), err)) {
    fprintf(stderr, "sptrace: %s\n", err.c_str());
    return kExitUnreadable;
  }
  record_stream rs;
  records_begin(rs, r);
  stats_builder b(o);
  walk_counts c;
  int rc = walk_trace(rs, b, c);
  int status = finish_reader(r, rc);
  reader_close(r);
  if (status == kExitUnreadable) return status;

  printf("Statistics of %s (%s)\n", printable(o.file).c_str(), printable(describe_filters(o)).c_str());
  printf("%-26s %" PRIu64 " (%" PRIu64 " with end record)\n", "passes", b.passes, b.whole);
  printf("%-26s %s\n", "time span", b.have_time ? duration(double(b.last_time - b.first_time)).c_str() : "(none)");
  print_hist("pause between passes", b.pause, false);
  print_hist("agent time per pass", b.agent, true);
  printf("%-26s %" PRIu64 " of %zu threads\n", "thread samples", b.samples, b.threads.size());
  if (c.dropped_threads || c.bad_lines)
    printf("%-26s %" PRIu64 " broken lines, %" PRIu64 " thread samples dropped\n", "damaged records", c.bad_lines,
           c.dropped_threads);

  printf("\nSamples per thread state:\n");
  for (int k = 0; k < k_classes; k++)
    printf("  %-24s %10" PRIu64 " %6.2f%%\n", kClassNames[k], b.by_class[k],
           b.samples ? 100.0 * double(b.by_class[k]) / double(b.samples) : 0.0);

  std::vector<std::pair<std::string, uint64_t>> th(b.threads.begin(), b.threads.end());
  std::sort(th.begin(), th.end(),
            [](auto &x, auto &y) { return x.second != y.second ? x.second > y.second : x.first < y.first; });
  printf("\nThreads by samples (name, id):\n");
  for (size_t i = 0; i < th.size() && i < o.limit; i++) {
    size_t nul = th[i].first.find('\0');
    printf("  %10" PRIu64 "  %s  (id %s)\n", th[i].second, printable(th[i].first.substr(0, nul)).c_str(),
           th[i].first.substr(nul + 1).c_str());
  }
  if (th.size() > o.limit) printf("  ... %zu more\n", th.size() - o.limit);

  printf("\nEpisodes (tracker thread id, name): passes\n");
  size_t shown = 0;
  for (auto &[k, n] : b.episodes) {
    if (shown++ == o.limit) {
      printf("  ... %zu more\n", b.episodes.size() - o.limit);
      break;
    }
    printf("  %10" PRIu64 "  %" PRId64 "  %s\n", n, k.first, printable(k.second).c_str());
  }
  fflush(stdout);
  return status;
}

}  // namespace sptrace
