// Block codec benchmark: this codec against LZ4 (LZ4_compress_default,
// LZ4_decompress_safe) and memcpy, on independent 10,000,000-byte blocks of
// the trace-text corpus and of poorly compressible data. Every figure is the
// median of REPS runs over all blocks of a data set, and speeds are also
// given as a ratio to LZ4 measured in the same run.
//
//   codec_bench [--reps N] [--corpus trace-text.zst] [--trace FILE]...
//
// --trace adds a raw trace file (e.g. one written by the agent, already
// decompressed into record text) as a further data set.
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef SP_HAVE_ZSTD
#include <zstd.h>
#endif

#include "lzblock.h"

namespace {

constexpr size_t kBlock = 10000000;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

struct DataSet {
  std::string name;
  std::vector<Bytes> blocks;
};

Bytes read_file(const std::string &path, size_t offset, size_t max) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  f.seekg(static_cast<std::streamoff>(offset));
  Bytes v(max);
  f.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(max));
  v.resize(static_cast<size_t>(f.gcount()));
  return v;
}

Bytes read_zst(const std::string &path, size_t max) {
#ifdef SP_HAVE_ZSTD
  Bytes in = read_file(path, 0, size_t{1} << 30);
  if (in.empty()) return {};
  Bytes out(max);
  ZSTD_DStream *ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (ob.pos < ob.size && ib.pos < ib.size) {
    const size_t r = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(r)) break;
  }
  ZSTD_freeDStream(ds);
  out.resize(ob.pos);
  return out;
#else
  // Without libzstd, the zstd tool does it.
  const std::string cmd = "zstd -dc '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return {};
  Bytes out(max);
  const size_t got = fread(out.data(), 1, max, p);
  pclose(p);
  out.resize(got);
  return out;
#endif
}

std::vector<Bytes> split(const Bytes &all, size_t max_blocks) {
  std::vector<Bytes> b;
  for (size_t off = 0; off + kBlock <= all.size() && b.size() < max_blocks; off += kBlock)
    b.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + kBlock));
  return b;
}

Bytes pseudo_random(size_t n, uint64_t seed) {
  Bytes v(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

double median_seconds(int reps, const std::function<void()> &run) {
  run();  // warm-up: page faults and caches
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    run();
    t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Result {
  double ratio, comp_mbs, decomp_mbs;
};

enum Codec { kLzb, kLz4, kMemcpy };

Result measure(const DataSet &ds, Codec codec, int reps) {
  const size_t nb = ds.blocks.size();
  std::vector<Bytes> comp(nb);
  std::vector<size_t> clen(nb);
  Bytes out(kBlock);
  auto cs = std::make_unique<compress_state>();
  auto dstate = std::make_unique<decompress_state>();
  for (size_t i = 0; i < nb; ++i)
    comp[i].resize(codec == kLz4 ? static_cast<size_t>(LZ4_compressBound(static_cast<int>(kBlock)))
                                 : kBlock + LZB_MAX_OVERHEAD);

  auto compress_all = [&] {
    for (size_t i = 0; i < nb; ++i) {
      const Bytes &in = ds.blocks[i];
      switch (codec) {
        case kLzb: clen[i] = lzb_compress(in.data(), comp[i].data(), in.size(), cs.get()); break;
        case kLz4:
          clen[i] = static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char *>(in.data()),
                                                             reinterpret_cast<char *>(comp[i].data()),
                                                             static_cast<int>(in.size()),
                                                             static_cast<int>(comp[i].size())));
          break;
        case kMemcpy:
          std::memcpy(comp[i].data(), in.data(), in.size());
          clen[i] = in.size();
          break;
      }
    }
  };
  volatile size_t sink = 0;
  auto decompress_all = [&] {
    for (size_t i = 0; i < nb; ++i) {
      size_t r = 0;
      switch (codec) {
        case kLzb: r = lzb_decompress(comp[i].data(), out.data(), dstate.get()); break;
        case kLz4:
          r = static_cast<size_t>(LZ4_decompress_safe(reinterpret_cast<const char *>(comp[i].data()),
                                                      reinterpret_cast<char *>(out.data()),
                                                      static_cast<int>(clen[i]), static_cast<int>(kBlock)));
          break;
        case kMemcpy:
          std::memcpy(out.data(), comp[i].data(), clen[i]);
          r = clen[i];
          break;
      }
      sink = sink + r;
    }
  };

  const double tc = median_seconds(reps, compress_all);
  // Every block must come back before a decoding speed counts.
  for (size_t i = 0; i < nb; ++i) {
    size_t r = 0;
    if (codec == kLzb) r = lzb_decompress(comp[i].data(), out.data(), dstate.get());
    if (codec == kLz4)
      r = static_cast<size_t>(LZ4_decompress_safe(reinterpret_cast<const char *>(comp[i].data()),
                                                  reinterpret_cast<char *>(out.data()), static_cast<int>(clen[i]),
                                                  static_cast<int>(kBlock)));
    if (codec == kMemcpy) {
      std::memcpy(out.data(), comp[i].data(), clen[i]);
      r = clen[i];
    }
    if (r != kBlock || std::memcmp(out.data(), ds.blocks[i].data(), kBlock) != 0) {
      std::fprintf(stderr, "%s: block %zu does not round-trip\n", ds.name.c_str(), i);
      std::exit(1);
    }
  }
  const double td = median_seconds(reps, decompress_all);
  size_t total_in = 0, total_out = 0;
  for (size_t i = 0; i < nb; ++i) {
    total_in += ds.blocks[i].size();
    total_out += clen[i];
  }
  const double mb = static_cast<double>(total_in) / 1e6;
  return {static_cast<double>(total_in) / static_cast<double>(total_out), mb / tc, mb / td};
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 9;
  std::string corpus = SP_DEFAULT_CORPUS;
  std::vector<std::string> traces;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--reps" && a + 1 < argc) reps = std::max(7, std::atoi(argv[++a]));
    else if (arg == "--corpus" && a + 1 < argc) corpus = argv[++a];
    else if (arg == "--trace" && a + 1 < argc) traces.push_back(argv[++a]);
    else {
      std::fprintf(stderr, "usage: %s [--reps N>=7] [--corpus trace-text.zst] [--trace FILE]...\n", argv[0]);
      return 2;
    }
  }

  std::vector<DataSet> sets;
  {
    DataSet d{"trace-text corpus", split(read_zst(corpus, 6 * kBlock), 6)};
    if (d.blocks.size() != 6) {
      std::fprintf(stderr, "cannot read 60,000,000 bytes of %s\n", corpus.c_str());
      return 1;
    }
    sets.push_back(std::move(d));
  }
  for (const std::string &t : traces) sets.push_back({"trace " + t, split(read_file(t, 0, 6 * kBlock), 6)});
  const std::string jdk = SP_JDK_HOME;
  sets.push_back({"jdk lib/modules (20 MB at 40 MB)", split(read_file(jdk + "/lib/modules", 40000000, 2 * kBlock), 2)});
  sets.push_back({"libjvm.so (20 MB)", split(read_file(jdk + "/lib/server/libjvm.so", 0, 2 * kBlock), 2)});
  sets.push_back({"pseudo-random (20 MB)", split(pseudo_random(2 * kBlock, 0x9E3779B97F4A7C15ull), 2)});

  std::printf("Independent blocks of %zu bytes; median of %d runs; speeds in MB/s of uncompressed data.\n\n", kBlock,
              reps);
  std::printf("%-34s %-8s %7s %10s %7s %10s %7s\n", "data set", "codec", "ratio", "compress", "xLZ4", "decompress",
              "xLZ4");
  for (const DataSet &d : sets) {
    if (d.blocks.empty()) {
      std::printf("%-34s (missing, skipped)\n", d.name.c_str());
      continue;
    }
    const Result lz4 = measure(d, kLz4, reps);
    const Result lzb = measure(d, kLzb, reps);
    const Result mem = measure(d, kMemcpy, reps);
    const struct {
      const char *name;
      const Result &r;
    } rows[] = {{"lzblock", lzb}, {"lz4", lz4}, {"memcpy", mem}};
    for (const auto &row : rows)
      std::printf("%-34s %-8s %7.2f %10.0f %7.2f %10.0f %7.2f\n", d.name.c_str(), row.name, row.r.ratio,
                  row.r.comp_mbs, row.r.comp_mbs / lz4.comp_mbs, row.r.decomp_mbs, row.r.decomp_mbs / lz4.decomp_mbs);
  }
  return 0;
}
