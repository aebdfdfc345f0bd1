// cat.cpp - `sptrace cat`: the trace text, exactly as the agent wrote it.
#include <cstdio>

#include "command_line.h"

namespace sptrace {

namespace {
// One file's text on standard output; its exit status, or -1 when standard
// output cannot be written.
int cat_file(const std::string &path) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, path.c_str(), err)) {
    fprintf(stderr, "sptrace: %s\n", err.c_str());
    return kExitUnreadable;
  }
  block_view b;
  int rc;
  while ((rc = reader_next(r, b)) > 0)
    if (b.size && fwrite(b.text, 1, b.size, stdout) != b.size) {
      fprintf(stderr, "sptrace: write error on standard output\n");
      reader_close(r);
      return -1;
    }
  fflush(stdout);
  int status = finish_reader(r, rc);
  reader_close(r);
  return status;
}

}  // namespace

int run_cat(const options &o) {
  // The texts one after the other; a damaged file is named and the rest follow.
  int status = kExitOk, unreadable = 0;
  for (const std::string &f : o.files) {
    const int s = cat_file(f);
    if (s < 0) return kExitUnreadable;
    if (s == kExitUnreadable)
      unreadable++;
    else if (s > status)
      status = s;
  }
  if (unreadable) status = size_t(unreadable) == o.files.size() ? kExitUnreadable : kExitPartial;
  return status;
}

}  // namespace sptrace
