// cat.cpp - `sptrace cat`: the trace text, exactly as the agent wrote it.
#include <cstdio>

#include "command_line.h"

namespace sptrace {

int run_cat(const options &o) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, o.files[0].c_str(), err)) {
    fprintf(stderr, "sptrace: %s\n", err.c_str());
    return kExitUnreadable;
  }
  block_view b;
  int rc;
  while ((rc = reader_next(r, b)) > 0)
    if (b.size && fwrite(b.text, 1, b.size, stdout) != b.size) {
      fprintf(stderr, "sptrace: write error on standard output\n");
      reader_close(r);
      return kExitUnreadable;
    }
  fflush(stdout);
  int status = finish_reader(r, rc);
  reader_close(r);
  return status;
}

}  // namespace sptrace
