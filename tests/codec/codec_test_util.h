// Helpers shared by the codec tests: hex dumps and fresh, dirty states.
#ifndef CODEC_TEST_UTIL_H
#define CODEC_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

#endif
