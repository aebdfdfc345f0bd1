// Generated inputs for the codec tests: random bytes, small alphabets, runs,
// short periods, trace-like record text, and copies with a few flipped bytes.
#ifndef DATA_GEN_H
#define DATA_GEN_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace gen {

using Bytes = std::vector<unsigned char>;

enum Kind { kRandom, kAlphabet, kRuns, kPeriod, kTrace, kKinds };

inline const char *kind_name(int k) {
  static const char *names[] = {"random", "alphabet", "runs", "period", "trace"};
  return names[k];
}

// Tab-separated lines in the shape of the agent's records: sample lines,
// thread lines and frames from a small vocabulary, so that whole lines and
// pieces of lines repeat at many distances.
inline void trace_text(std::mt19937 &rng, Bytes &out, size_t n) {
  static const char *methods[] = {"run",         "call",     "invoke",  "apply",         "accept", "get",
                                  "parseNumber", "hashCode", "compute", "lambda$main$0", "write",  "read"};
  static const char *classes[] = {"Ljava/lang/Thread;",         "Ljava/util/HashMap;",
                                  "Lzor/demo/Worker;",          "Ljava/util/concurrent/ThreadPoolExecutor$Worker;",
                                  "Ljava/io/FileOutputStream;", "Lzor/instrumentation/EpisodeTracker;"};
  static const char *states[] = {"RUNNABLE", "WAITING", "TIMED_WAITING", "BLOCKED"};
  std::string s;
  uint64_t t = 1000000000ull + rng() % 1000;
  while (s.size() < n) {
    switch (rng() % 8) {
      case 0:
        t += rng() % 100000;
        s += "$\t" + std::to_string(t) + "\t" + std::to_string(rng() % 50) + "\tmain\n";
        break;
      case 1:
        s += std::string("#\t") + states[rng() % 4] + "\tpool-1-thread-" + std::to_string(rng() % 8) + "\t" +
             std::to_string(rng() % 40) + "\n";
        break;
      default: s += std::string("@\t") + methods[rng() % 12] + "\t" + classes[rng() % 6] + "\n"; break;
    }
  }
  out.insert(out.end(), s.begin(), s.begin() + n);
}

inline Bytes make(int kind, size_t n, std::mt19937 &rng) {
  Bytes v;
  v.reserve(n);
  switch (kind) {
    case kRandom:
      while (v.size() < n) v.push_back(static_cast<unsigned char>(rng()));
      break;
    case kAlphabet: {
      const unsigned a = 2 + rng() % 6;
      while (v.size() < n) v.push_back(static_cast<unsigned char>('a' + rng() % a));
      break;
    }
    case kRuns:
      while (v.size() < n) {
        const unsigned char b = static_cast<unsigned char>(rng() % 4 ? 'A' + rng() % 3 : rng());
        size_t len = 1 + rng() % (rng() % 4 ? 12 : 600);
        while (len-- && v.size() < n) v.push_back(b);
      }
      break;
    case kPeriod: {
      const size_t period = 1 + rng() % 8;
      Bytes unit(period);
      for (auto &b : unit) b = static_cast<unsigned char>(rng());
      for (size_t i = 0; v.size() < n; ++i) {
        if (rng() % 200 == 0) unit[rng() % period] = static_cast<unsigned char>(rng());
        v.push_back(unit[i % period]);
      }
      break;
    }
    default: trace_text(rng, v, n); break;
  }
  return v;
}

// Flips a few bytes, to break matches at random points.
inline void flip_some(Bytes &v, std::mt19937 &rng) {
  if (v.empty()) return;
  const unsigned flips = 1 + rng() % 4;
  for (unsigned f = 0; f < flips; ++f) v[rng() % v.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
}

// Sizes around every boundary of the format and of the compressor: tiny
// blocks, the tail of 11, the first tests at 31/42/62/73, the short/long
// header at 215/216, the longest match of 255, several control words.
inline std::vector<size_t> boundary_sizes() {
  std::vector<size_t> s;
  for (size_t n = 1; n <= 80; ++n) s.push_back(n);
  for (size_t n : {93,  94,  95,  124, 125, 126,  127,  128,  200,  210,  213,  214,  215,   216,   217,  218,
                   230, 255, 256, 257, 258, 259,  260,  261,  262,  263,  264,  265,  266,   270,   271,  272,
                   273, 300, 511, 512, 513, 1000, 1023, 1024, 1025, 4095, 4096, 4097, 65535, 65536, 65537})
    s.push_back(n);
  return s;
}

}  // namespace gen

#endif
