// make_page_trace - synthetic traces for the page benchmark, written in chunks the way the agent flushes.
//
//   make_page_trace stacks N OUT           N distinct stacks of javac-like depth and names, a few samples each
//   make_page_trace hour THREADS SECONDS PASSES_PER_SECOND OUT
//                                          a long run: a fifth of the threads busy on changing stacks, a third
//                                          alternating between work and waits, the rest parked; episodes change
//                                          every few seconds
//   make_page_trace unique THREADS SECONDS PASSES_PER_SECOND OUT
//                                          the worst case for a page's size: every thread busy, and every
//                                          sample a stack of its own (a leaf no other sample has)
// The output is deterministic for the same arguments.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "trace_fixture.h"

namespace {

uint64_t rng_state = 0x9e3779b97f4a7c15ull;
uint64_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}
uint32_t below(uint32_t n) { return uint32_t(next_random() % n); }

// Frame records "method\tLpkg/Class;" from a pool of packages, classes and methods.
std::vector<std::string> frame_pool(size_t n) {
  static const char *const pkgs[] = {"com/sun/tools/javac/comp",
                                     "com/sun/tools/javac/code",
                                     "com/sun/tools/javac/jvm",
                                     "com/sun/tools/javac/parser",
                                     "java/util",
                                     "java/util/concurrent",
                                     "org/example/service/impl",
                                     "org/example/storage"};
  static const char *const verbs[] = {"visit", "attrib", "check", "scan",    "resolve",
                                      "lower", "gen",    "read",  "complete"};
  static const char *const nouns[] = {"Tree", "Class", "Expr", "Method", "Ident", "Select", "Apply", "Body", "Type"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char buf[200];
    snprintf(buf, sizeof buf, "%s%s%zu\tL%s/%s%s%zu;", verbs[below(9)], nouns[below(9)], i % 7, pkgs[below(8)],
             nouns[below(9)], verbs[below(9)], i / 7 % 50);
    out.push_back(buf);
  }
  return out;
}

// Distinct stacks, root first, grown from prefixes of earlier ones so that they share callers as real ones do.
std::vector<std::vector<uint32_t>> distinct_stacks(size_t n, size_t pool) {
  std::vector<std::vector<uint32_t>> out;
  std::unordered_set<std::string> seen;
  out.push_back({0, 1, 2});
  seen.insert("0,1,2,");
  while (out.size() < n) {
    const std::vector<uint32_t> &from = out[below(uint32_t(out.size()))];
    std::vector<uint32_t> s(from.begin(), from.begin() + 1 + below(uint32_t(from.size())));
    const uint32_t grow = 1 + below(6);
    for (uint32_t k = 0; k < grow && s.size() < 120; k++) s.push_back(3 + below(uint32_t(pool - 3)));
    std::string key;
    for (uint32_t f : s) key += std::to_string(f) + ",";
    if (seen.insert(key).second) out.push_back(std::move(s));
  }
  return out;
}

struct writer {
  FILE *out;
  std::string text = fixture::header_records();
  void pass_done() {
    if (text.size() > 10000000) flush();
  }
  void flush() {
    const std::string c = fixture::chunk(text);
    fwrite(c.data(), 1, c.size(), out);
    text.clear();
  }
};

void thread_record(std::string &t, uint32_t state, const char *name, int64_t id, const std::vector<uint32_t> &stack,
                   const std::vector<std::string> &frames) {
  char buf[160];
  snprintf(buf, sizeof buf, "@\t%zu\t%Xh\t%d\t%s\t%" PRId64 "\n", stack.size(), state, int32_t(state), name, id);
  t += buf;
  for (size_t i = stack.size(); i-- > 0;) {  // innermost first
    t += "%\t";
    t += frames[stack[i]];
    t += '\n';
  }
  t += "&\tfalse\n";
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "stacks" && argc == 4) && !((mode == "hour" || mode == "unique") && argc == 6)) {
    fprintf(stderr, "usage: make_page_trace stacks N OUT | hour|unique THREADS SECONDS PASSES_PER_SECOND OUT\n");
    return 2;
  }
  FILE *out = fopen(argv[argc - 1], "wb");
  if (!out) {
    perror(argv[argc - 1]);
    return 1;
  }
  writer w{out};
  int64_t t = 1000000000;
  if (mode == "stacks") {
    const size_t n = strtoull(argv[2], nullptr, 10);
    const std::vector<std::string> frames = frame_pool(n / 4 + 100);
    const std::vector<std::vector<uint32_t>> stacks = distinct_stacks(n, frames.size());
    // Each stack once, plus a heavy few that take a third of the samples, in passes of 64 threads.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < stacks.size(); i++) order.push_back(i);
    for (size_t i = 0; i < stacks.size() / 2; i++) order.push_back(below(uint32_t(stacks.size() / 50 + 1)));
    for (size_t at = 0; at < order.size(); at += 64) {
      const size_t k = std::min<size_t>(64, order.size() - at);
      w.text += fixture::sample(int(k), 0, "main", t);
      for (size_t j = 0; j < k; j++) {
        char name[32];
        snprintf(name, sizeof name, "worker-%zu", j);
        thread_record(w.text, 0x5, name, int64_t(j + 1), stacks[order[at + j]], frames);
      }
      w.text += fixture::end(t + 200000);
      t += 20000000;
      w.pass_done();
    }
  } else {
    const int threads = atoi(argv[2]);
    const double seconds = atof(argv[3]), rate = atof(argv[4]);
    std::vector<std::string> frames = frame_pool(4000);
    const bool unique = mode == "unique";
    uint64_t leaves = 0;
    const std::vector<std::vector<uint32_t>> stacks = distinct_stacks(20000, frames.size());
    std::vector<uint32_t> park = {0, 1, 3, 4};  // a thread pool's wait
    const int64_t step = int64_t(1e9 / rate);
    const int64_t passes = int64_t(seconds * rate);
    std::vector<std::string> names(threads);
    for (int i = 0; i < threads; i++)
      names[i] = (i % 5 == 0 ? "busy-" : i % 3 == 0 ? "mixed-" : "pool-") + std::to_string(i);
    for (int64_t p = 0; p < passes; p++) {
      const int64_t episode = p / int64_t(rate * 7) % 5;
      static const char *const episode_names[] = {"compile", "index", "serve", "flush", "report"};
      w.text += fixture::sample(threads, episode + 1, episode_names[episode], t);
      for (int i = 0; i < threads; i++) {
        const bool busy = unique || i % 5 == 0 || (i % 3 == 0 && (p / int64_t(rate * 3) + i) % 2 == 0);
        if (unique) {
          std::vector<uint32_t> s = stacks[below(20000)];
          frames.push_back("leaf" + std::to_string(leaves++) + "\tLu/Unique;");
          s.push_back(uint32_t(frames.size() - 1));
          thread_record(w.text, 0x5, names[i].c_str(), i + 1, s, frames);
          frames.pop_back();
        } else if (busy)
          thread_record(w.text, 0x5, names[i].c_str(), i + 1, stacks[below(4000) + uint32_t(i % 4) * 4000], frames);
        else
          thread_record(w.text, 0x291, names[i].c_str(), i + 1, park, frames);  // alive, waiting, parked
      }
      w.text += fixture::end(t + 300000);
      t += step;
      w.pass_done();
    }
  }
  w.flush();
  return fclose(out) == 0 ? 0 : 1;
}
