// make_trace TEXT TRACE [FLUSH_AT] - writes a trace file of the trace text in
// TEXT, cut into chunks the way the agent flushes (default: after the pass
// that takes a block past the agent's flush threshold).
#include <cstdio>
#include <cstdlib>

#include "trace_fixture.h"
#include "trace_limits.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: make_trace TEXT TRACE [FLUSH_AT]\n");
    return 2;
  }
  size_t flush = argc > 3 ? strtoull(argv[3], nullptr, 10) : size_t{kFlushThreshold};
  std::string text = fixture::read_file(argv[1]);
  if (!fixture::write_file(argv[2], fixture::trace_file(text, flush))) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
