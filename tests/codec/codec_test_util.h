// Helpers shared by the codec tests: hex dumps and fresh, dirty states.
#ifndef CODEC_TEST_UTIL_H
#define CODEC_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "lzblock.h"

using Bytes = std::vector<unsigned char>;

inline std::string hex(const unsigned char *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}
inline std::string hex(const Bytes &v) { return hex(v.data(), v.size()); }

inline Bytes repeat(const std::string &unit, size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(unit[i % unit.size()]);
  return v;
}

// Filled with pseudo-random bytes, as a state straight from malloc may be.
template <class State>
std::unique_ptr<State> random_state(uint32_t seed) {
  auto s = std::make_unique<State>();
  std::mt19937 rng(seed);
  unsigned char *p = reinterpret_cast<unsigned char *>(s.get());
  for (size_t i = 0; i < sizeof(State); ++i) p[i] = static_cast<unsigned char>(rng());
  return s;
}

// Compresses into a buffer of exactly n + 400 bytes and trims it to the block.
inline Bytes compress(const Bytes &in, compress_state *st) {
  Bytes out(in.size() + LZB_MAX_OVERHEAD);
  size_t r = lzb_compress(in.data(), out.data(), in.size(), st);
  out.resize(r);
  return out;
}

// n bytes (n >= 1) that end exactly where an inaccessible page begins, so
// that any access past the end faults, with or without a sanitizer.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t n) : n_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (n + page - 1) / page;
    map_len_ = (data_pages + 1) * page;
    void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<unsigned char *>(m);
    if (mprotect(base_ + data_pages * page, page, PROT_NONE) != 0) std::abort();
    data_ = base_ + data_pages * page - n;
  }
  GuardedBuffer(const unsigned char *src, size_t n) : GuardedBuffer(n) { std::memcpy(data_, src, n); }
  ~GuardedBuffer() { munmap(base_, map_len_); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  unsigned char *data() { return data_; }
  size_t size() const { return n_; }

 private:
  unsigned char *base_ = nullptr;
  unsigned char *data_ = nullptr;
  size_t map_len_ = 0;
  size_t n_ = 0;
};

#endif
