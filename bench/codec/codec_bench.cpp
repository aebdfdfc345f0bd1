// Block codec benchmark: this codec against LZ4 (LZ4_compress_default,
// LZ4_decompress_safe) and memcpy, on independent blocks of the flush threshold (10 MB) of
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
#include "trace_limits.h"

namespace {

// Blocks of the agent's flush size.
constexpr size_t kBlock = kFlushThreshold;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// One row group of the output. split makes each block exactly kBlock bytes, which Runner's buffers
// and verify rely on.
struct DataSet {
  std::string name;
  std::vector<Bytes> blocks;
};

// Returns at most max bytes from offset on. A short file gives what it has, and a missing file or
// an offset past its end gives an empty result, so callers judge by size.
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
  // Reads up to 1 GiB of compressed input; the buffer is allocated at that size first and then
  // shrunk to what was read.
  Bytes in = read_file(path, 0, size_t{1} << 30);
  if (in.empty()) return {};
  Bytes out(max);
  ZSTD_DStream *ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Stops when the output is full, so a longer corpus is simply cut at max. A decoding error keeps
  // what was decoded so far, and main notices the shortfall by counting blocks.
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

// Takes whole blocks only and drops the tail: with 10,000,000-byte blocks, 25,000,000 bytes give
// two blocks, and anything under one block gives none.
std::vector<Bytes> split(const Bytes &all, size_t max_blocks) {
  std::vector<Bytes> b;
  for (size_t off = 0; off + kBlock <= all.size() && b.size() < max_blocks; off += kBlock)
    b.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + kBlock));
  return b;
}

// A xorshift generator, so the same seed gives the same bytes in every run. The seed must not be
// 0, since the state would then stay 0.
Bytes pseudo_random(size_t n, uint64_t seed) {
  Bytes v(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what is left: for n = 12 the second one writes 4 bytes.
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// Sorts its own copy, so the caller's order is kept. The input must not be empty, and an even
// count gives the upper middle value.
double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double seconds(const std::function<void()> &run) {
  const auto a = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - a).count();
}

struct Result {
  double ratio, comp_mbs, decomp_mbs;
};

// The values also index the runners, times and results in measure and main, so kCodecs must stay
// last to equal the number of codecs.
enum Codec { kLzb, kLz4, kMemcpy, kCodecs };

// One codec's buffers and its compress / decompress passes over all blocks.
struct Runner {
  // Only a reference: the data set must outlive the runner.
  const DataSet &ds;
  Codec codec;
  std::vector<Bytes> comp;
  // Compressed size of each block from the latest compress_all. Decoding LZ4 and memcpy needs it,
  // so compress_all must run before any decompression.
  std::vector<size_t> clen;
  Bytes out = Bytes(kBlock);
  std::unique_ptr<compress_state> cs = std::make_unique<compress_state>();
  std::unique_ptr<decompress_state> dstate = std::make_unique<decompress_state>();
  // Sum of the decoded sizes, which gives the results of the timed decompression a use.
  size_t sink = 0;

  // Sizes every output buffer for the codec's worst case up front, so the timed passes neither
  // allocate nor run out of room on data that does not compress.
  Runner(const DataSet &d, Codec c) : ds(d), codec(c), comp(d.blocks.size()), clen(d.blocks.size()) {
    for (Bytes &b : comp)
      b.resize(codec == kLz4 ? static_cast<size_t>(LZ4_compressBound(static_cast<int>(kBlock)))
                             : kBlock + LZB_MAX_OVERHEAD);
  }

  void compress_all() {
    for (size_t i = 0; i < ds.blocks.size(); ++i) {
      const Bytes &in = ds.blocks[i];
      switch (codec) {
        case kLzb: clen[i] = lzb_compress(in.data(), comp[i].data(), in.size(), cs.get()); break;
        case kLz4:
          clen[i] = static_cast<size_t>(
              LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(comp[i].data()),
                                   static_cast<int>(in.size()), static_cast<int>(comp[i].size())));
          break;
        default:
          std::memcpy(comp[i].data(), in.data(), in.size());
          clen[i] = in.size();
          break;
      }
    }
  }

  // Decodes block i into the shared out buffer, overwriting the previous block, and returns the
  // decoded size.
  size_t decompress_one(size_t i) {
    switch (codec) {
      case kLzb: return lzb_decompress(comp[i].data(), out.data(), dstate.get());
      case kLz4:
        // LZ4 reports an error as a negative number. Cast to size_t it becomes huge, so it can't
        // equal kBlock and verify catches it.
        return static_cast<size_t>(LZ4_decompress_safe(reinterpret_cast<const char *>(comp[i].data()),
                                                       reinterpret_cast<char *>(out.data()), static_cast<int>(clen[i]),
                                                       static_cast<int>(kBlock)));
      default: std::memcpy(out.data(), comp[i].data(), clen[i]); return clen[i];
    }
  }

  void decompress_all() {
    for (size_t i = 0; i < ds.blocks.size(); ++i) sink += decompress_one(i);
  }

  // Every block must come back before a decoding speed counts.
  void verify() {
    for (size_t i = 0; i < ds.blocks.size(); ++i) {
      // The size is compared first, so the contents are looked at only after a full block was
      // decoded.
      if (decompress_one(i) != kBlock || std::memcmp(out.data(), ds.blocks[i].data(), kBlock) != 0) {
        std::fprintf(stderr, "%s: block %zu does not round-trip\n", ds.name.c_str(), i);
        std::exit(1);
      }
    }
  }
};

// The three codecs take turns within each repetition, so that a change in
// the machine's load shifts all of them alike and the ratios stay fair.
std::vector<Result> measure(const DataSet &ds, int reps) {
  // Works in two phases, all compression runs and then all decompression runs. The second decodes
  // what the last compression repetition left in each runner's buffers.
  std::vector<std::unique_ptr<Runner>> r;
  for (int c = 0; c < kCodecs; ++c) r.push_back(std::make_unique<Runner>(ds, static_cast<Codec>(c)));
  std::vector<std::vector<double>> tc(kCodecs), td(kCodecs);
  for (auto &x : r) x->compress_all();  // warm-up: page faults and caches
  for (int rep = 0; rep < reps; ++rep)
    for (int c = 0; c < kCodecs; ++c) tc[c].push_back(seconds([&] { r[c]->compress_all(); }));
  for (auto &x : r) {
    // Checked once, outside the timing, so the comparison adds nothing to the decoding figures.
    // The untimed pass after it warms up decompression.
    x->verify();
    x->decompress_all();
  }
  for (int rep = 0; rep < reps; ++rep)
    for (int c = 0; c < kCodecs; ++c) td[c].push_back(seconds([&] { r[c]->decompress_all(); }));
  std::vector<Result> res;
  for (int c = 0; c < kCodecs; ++c) {
    // The ratio comes from the totals, not from averaging blocks: two 10 MB blocks packed into 2
    // MB and 5 MB give 20 / 7 = 2.86, not 3.5.
    size_t total_in = 0, total_out = 0;
    for (size_t i = 0; i < ds.blocks.size(); ++i) {
      total_in += ds.blocks[i].size();
      total_out += r[c]->clen[i];
    }
    // Uncompressed megabytes serve for both directions, so 20 MB handled in 0.04 s is 500 MB/s
    // whether packing or unpacking.
    const double mb = static_cast<double>(total_in) / 1e6;
    res.push_back(
        {static_cast<double>(total_in) / static_cast<double>(total_out), mb / median(tc[c]), mb / median(td[c])});
  }
  return res;
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 9;
  std::string corpus = SP_DEFAULT_CORPUS;
  std::vector<std::string> traces;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    // An option given last without its value fails the a + 1 test and falls through to the usage
    // message. A repetition count below 7, or one that isn't a number, becomes 7.
    if (arg == "--reps" && a + 1 < argc)
      reps = std::max(7, std::atoi(argv[++a]));
    else if (arg == "--corpus" && a + 1 < argc)
      corpus = argv[++a];
    else if (arg == "--trace" && a + 1 < argc)
      traces.push_back(argv[++a]);
    else {
      std::fprintf(stderr, "usage: %s [--reps N>=7] [--corpus trace-text.zst] [--trace FILE]...\n", argv[0]);
      return 2;
    }
  }

  std::vector<DataSet> sets;
  {
    DataSet d{"trace-text corpus", split(read_zst(corpus, 6 * kBlock), 6)};
    // The corpus is the one data set that must be complete. The others may come out empty and are
    // then reported as skipped.
    if (d.blocks.size() != 6) {
      std::fprintf(stderr, "cannot read 60,000,000 bytes of %s\n", corpus.c_str());
      return 1;
    }
    sets.push_back(std::move(d));
  }
  // At most the first six blocks of a trace are used, and one shorter than a single block shows up
  // as missing.
  for (const std::string &t : traces) sets.push_back({"trace " + t, split(read_file(t, 0, 6 * kBlock), 6)});
  const std::string jdk = SP_JDK_HOME;
  sets.push_back({"jdk lib/modules (20 MB at 40 MB)", split(read_file(jdk + "/lib/modules", 40000000, 2 * kBlock), 2)});
  sets.push_back({"libjvm.so (20 MB)", split(read_file(jdk + "/lib/server/libjvm.so", 0, 2 * kBlock), 2)});
  sets.push_back({"pseudo-random (20 MB)", split(pseudo_random(2 * kBlock, 0x9E3779B97F4A7C15ull), 2)});

  std::printf(
      "Independent blocks of %zu bytes; median of %d runs (the codecs take turns in each);"
      " speeds in MB/s of uncompressed data.\n\n",
      kBlock, reps);
  std::printf("%-34s %-8s %7s %10s %7s %10s %7s\n", "data set", "codec", "ratio", "compress", "xLZ4", "decompress",
              "xLZ4");
  for (const DataSet &d : sets) {
    // measure can't take an empty set, as its ratio would divide zero by zero.
    if (d.blocks.empty()) {
      std::printf("%-34s (missing, skipped)\n", d.name.c_str());
      continue;
    }
    const std::vector<Result> res = measure(d, reps);
    const Result &lz4 = res[kLz4];
    // The rows hold references into res, which lives until the end of this iteration. The lz4 row
    // is divided by itself and so shows 1.00 in both xLZ4 columns.
    const struct {
      const char *name;
      const Result &r;
    } rows[] = {{"lzblock", res[kLzb]}, {"lz4", lz4}, {"memcpy", res[kMemcpy]}};
    for (const auto &row : rows)
      std::printf("%-34s %-8s %7.2f %10.0f %7.2f %10.0f %7.2f\n", d.name.c_str(), row.name, row.r.ratio, row.r.comp_mbs,
                  row.r.comp_mbs / lz4.comp_mbs, row.r.decomp_mbs, row.r.decomp_mbs / lz4.decomp_mbs);
  }
  return 0;
}
