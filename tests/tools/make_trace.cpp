// make_trace TEXT TRACE [FLUSH_AT] - writes a trace file of the trace text in
// TEXT, cut into chunks the way the agent flushes (default: after the pass
// that takes a block past the agent's flush threshold).
// make_trace TEXT TRACE --random-cuts SEED N - cuts the text into N blocks at
// N - 1 places drawn from SEED instead, anywhere, even inside a record.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "trace_fixture.h"
#include "trace_limits.h"

int main(int argc, char **argv) {
  if (argc < 3 || (argc > 3 && std::strcmp(argv[3], "--random-cuts") == 0 && argc != 6)) {
    fprintf(stderr, "usage: make_trace TEXT TRACE [FLUSH_AT | --random-cuts SEED N]\n");
    return 2;
  }
  const std::string text = fixture::read_file(argv[1]);
  std::string file;
  if (argc == 6) {
    std::mt19937_64 rng(strtoull(argv[4], nullptr, 10));
    const size_t blocks = std::max<size_t>(1, strtoull(argv[5], nullptr, 10));
    std::vector<size_t> cuts{0, text.size()};
    for (size_t i = 1; i < blocks && text.size() > 1; i++) cuts.push_back(1 + rng() % (text.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
      const size_t from = cuts[i], n = cuts[i + 1] - from;
      if (n > size_t{kBufferCapacity}) {
        fprintf(stderr, "make_trace: a block of %zu bytes is more than a trace block holds\n", n);
        return 2;
      }
      file += fixture::chunk(std::string_view(text).substr(from, n));
    }
  } else {
    const size_t flush = argc > 3 ? strtoull(argv[3], nullptr, 10) : size_t{kFlushThreshold};
    file = fixture::trace_file(text, flush);
  }
  if (!fixture::write_file(argv[2], file)) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
