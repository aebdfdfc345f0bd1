// bench_io.h - reading whole files for the reader benchmarks.
#ifndef SP_BENCH_READER_BENCH_IO_H
#define SP_BENCH_READER_BENCH_IO_H

#include <cstdio>
#include <cstdlib>
#include <string>

// The whole file at path; a file that cannot be opened ends the benchmark with status 2.
inline std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    perror(path.c_str());
    exit(2);
  }
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

#endif
