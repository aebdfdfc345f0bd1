// reader_bench - throughput and memory of sptrace on large traces, beside its
// anchors in the same run: our block decoder alone, LZ4 (library and the lz4
// tool) on the same text in blocks of the same size, and cat of the plain text.
//
//   reader_bench --sptrace BIN --text CORPUS.txt [--mb 200] [--runs 5] [--work DIR]
//                [--real TRACE] [--baseline BIN]
//
// From the corpus text it builds a trace of at least --mb MB of text the way
// the agent writes one (the corpus's passes repeated, a chunk after the pass
// that takes a block past the flush threshold) and a second one twice as large,
// to show that the reader's memory does not grow with the file. --real adds a
// trace written by the agent itself. --baseline adds the views of another
// sptrace (an earlier build) in the same run. Figures are MB/s of trace text,
// best of --runs, with the peak resident set of each program.
#include <lz4.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_io.h"
#include "lzblock.h"
#include "trace_limits.h"

namespace {

using clock_type = std::chrono::steady_clock;

void write_file(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
    perror(path.c_str());
    exit(2);
  }
}

// Trace text cut into blocks like the agent's flushes; returns the trace file.
std::string make_trace(const std::string &text, std::vector<std::pair<size_t, size_t>> &blocks) {
  std::string file;
  std::vector<char> block(kBlockCapacity);
  static compress_state state;
  size_t start = 0, pos = 0;
  auto flush = [&](size_t end) {
    size_t n = lzb_compress(text.data() + start, block.data(), end - start, &state);
    const unsigned char prefix[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                                     (unsigned char)n};
    file.append(reinterpret_cast<const char *>(prefix), 4);
    file.append(block.data(), n);
    blocks.emplace_back(start, end - start);
    start = end;
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string::npos ? text.size() : nl + 1;
    bool end_record = text.compare(pos, 2, "!\t") == 0;
    pos = next;
    if (end_record && pos - start > size_t{kFlushThreshold}) flush(pos);
  }
  if (start < text.size()) flush(text.size());
  return file;
}

struct run_stats {
  double seconds = 1e30;
  long max_rss_kb = 0;
  int status = 0;
};

// Runs argv with standard output to /dev/null, best wall time of runs. The
// program is started through /usr/bin/time by posix_spawn, so that neither the
// start-up cost nor the peak memory of this large process leaks into the figures.
run_stats run_program(const std::vector<std::string> &argv, int runs, const std::string &work) {
  run_stats best;
  const std::string rss_file = work + "/reader_bench.rss";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  for (const std::string &a : full) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; i++) {
    auto t0 = clock_type::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      perror("posix_spawn /usr/bin/time");
      exit(2);
    }
    int status;
    waitpid(pid, &status, 0);
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    best.seconds = std::min(best.seconds, s);
    std::string rss = read_file(rss_file);
    // time prints "Command exited with non-zero status N" before the figure.
    size_t nl = rss.find_last_of("0123456789");
    size_t st = rss.find_last_not_of("0123456789", nl);
    long kb = nl == std::string::npos ? 0 : atol(rss.c_str() + (st == std::string::npos ? 0 : st + 1));
    best.max_rss_kb = std::max(best.max_rss_kb, kb);
    best.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  return best;
}

template <class F>
double best_of(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    auto t0 = clock_type::now();
    f();
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
  }
  return best;
}

void row(const char *what, double text_bytes, double seconds, double anchor, long rss_kb, int status) {
  printf("  %-44s %9.0f MB/s  %5.2fx  ", what, text_bytes / seconds / 1e6, anchor / seconds);
  if (rss_kb)
    printf("%7.1f MB RSS", double(rss_kb) / 1024);
  else
    printf("%14s", "");
  if (status) printf("  (exit %d)", status);
  printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string sptrace, text_path, work = "/tmp", real, baseline;
  double mb = 200;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sptrace")
      sptrace = argv[i + 1];
    else if (a == "--text")
      text_path = argv[i + 1];
    else if (a == "--mb")
      mb = atof(argv[i + 1]);
    else if (a == "--runs")
      runs = atoi(argv[i + 1]);
    else if (a == "--work")
      work = argv[i + 1];
    else if (a == "--real")
      real = argv[i + 1];
    else if (a == "--baseline")
      baseline = argv[i + 1];
  }
  if (sptrace.empty() || text_path.empty()) {
    fprintf(stderr,
            "usage: reader_bench --sptrace BIN --text CORPUS.txt [--mb 200] [--runs 5] [--work DIR] [--real TRACE]"
            " [--baseline BIN]\n");
    return 2;
  }

  const std::string corpus = read_file(text_path);
  const size_t header = 175;  // the three header records open the corpus
  // Whole passes only: cut the corpus after its last end record.
  const size_t last_end = corpus.rfind("\n!\t");
  const size_t body_end = corpus.find('\n', last_end + 1) + 1;
  const std::string body = corpus.substr(header, body_end - header);
  std::string text = corpus.substr(0, body_end);
  while (text.size() < mb * 1e6) text += body;
  std::string twice = text + body;
  while (twice.size() < 2 * text.size()) twice += body;

  std::vector<std::pair<size_t, size_t>> blocks, blocks2;
  const std::string trace = make_trace(text, blocks);
  const std::string trace2 = make_trace(twice, blocks2);
  const std::string text_file = work + "/reader_bench.txt", trace_file = work + "/reader_bench.trace",
                    trace2_file = work + "/reader_bench_2x.trace", lz4_file = work + "/reader_bench.txt.lz4";
  write_file(text_file, text);
  write_file(trace_file, trace);
  write_file(trace2_file, trace2);
  run_program({"lz4", "-1", "-q", "-f", "-B7", text_file, lz4_file}, 1, work);

  const double n = double(text.size());
  printf("reader benchmark: %.1f MB of trace text in %zu chunks (%.1f MB file, ratio %.1f), best of %d\n", n / 1e6,
         blocks.size(), double(trace.size()) / 1e6, n / double(trace.size()), runs);

  // Our decoder alone, in process, over the same chunks.
  std::vector<char> out(kBufferCapacity + 64);
  static decompress_state dstate;
  size_t check = 0;
  auto decode_all = [&](const std::string &file) {
    size_t at = 0;
    while (at + 4 <= file.size()) {
      const auto *p = reinterpret_cast<const unsigned char *>(file.data() + at);
      size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
      if (len) check += lzb_decompress(p + 4, out.data(), &dstate);
      at += 4 + len;
    }
  };
  const double t_ours = best_of(runs, [&] { decode_all(trace); });
  // LZ4 library on the same blocks of text.
  std::vector<std::string> lz4_blocks;
  for (auto [off, len] : blocks) {
    std::string c(size_t(LZ4_compressBound(int(len))), '\0');
    int k = LZ4_compress_default(text.data() + off, c.data(), int(len), int(c.size()));
    c.resize(size_t(k));
    lz4_blocks.push_back(std::move(c));
  }
  const double t_lz4 = best_of(runs, [&] {
    for (size_t i = 0; i < blocks.size(); i++)
      check +=
          size_t(LZ4_decompress_safe(lz4_blocks[i].data(), out.data(), int(lz4_blocks[i].size()), int(out.size())));
  });
  if (check == 0) printf("(no output)\n");

  printf("\n  %-44s %14s  %6s  %s\n", "", "text", "vs ours", "peak");
  row("our block decoder alone (lzb_decompress)", n, t_ours, t_ours, 0, 0);
  row("LZ4 library, same text in the same blocks", n, t_lz4, t_ours, 0, 0);
  auto prog = [&](const char *what, const std::vector<std::string> &args) {
    run_stats s = run_program(args, runs, work);
    row(what, n, s.seconds, t_ours, s.max_rss_kb, s.status);
  };
  prog("cat of the plain text file", {"cat", text_file});
  prog("lz4 -d of the same text (lz4 -1 file)", {"lz4", "-d", "-c", lz4_file});
  prog("sptrace cat", {sptrace, "cat", trace_file});
  prog("sptrace collapse --state all", {sptrace, "collapse", "--state", "all", trace_file});
  prog("sptrace collapse (runnable)", {sptrace, "collapse", trace_file});
  prog("sptrace top", {sptrace, "top", trace_file});
  prog("sptrace stats", {sptrace, "stats", trace_file});
  prog("sptrace flame --state all", {sptrace, "flame", "--state", "all", trace_file});
  prog("sptrace check", {sptrace, "check", trace_file});
  if (!baseline.empty()) {
    prog("baseline sptrace cat", {baseline, "cat", trace_file});
    prog("baseline sptrace collapse --state all", {baseline, "collapse", "--state", "all", trace_file});
    prog("baseline sptrace collapse (runnable)", {baseline, "collapse", trace_file});
  }

  const double n2 = double(twice.size());
  printf("\n  memory against file size (%.1f MB of text, twice the above):\n", n2 / 1e6);
  for (const char *cmd : {"cat", "collapse", "flame"}) {
    const bool cat = std::strcmp(cmd, "cat") == 0;
    std::vector<std::string> a_args = {sptrace, cmd, trace_file}, b_args = {sptrace, cmd, trace2_file};
    if (!cat) {
      for (auto *v : {&a_args, &b_args}) v->insert(v->end(), {"--state", "all"});
    }
    run_stats a = run_program(a_args, 1, work), b = run_program(b_args, 1, work);
    printf("  sptrace %-10s %7.1f MB RSS at %6.1f MB of text, %7.1f MB RSS at %6.1f MB\n", cmd,
           double(a.max_rss_kb) / 1024, n / 1e6, double(b.max_rss_kb) / 1024, n2 / 1e6);
  }
  printf("  (one block buffer holds at most 10.1 MB of text and one chunk buffer at most 10.1 MB)\n");

  if (!real.empty()) {
    const std::string real_text_file = work + "/reader_bench_real.txt";
    run_program({"sh", "-c", "'" + sptrace + "' cat '" + real + "' > '" + real_text_file + "'"}, 1, work);
    const double rn = double(read_file(real_text_file).size());
    printf("\n  real agent trace %s: %.1f MB of text\n", real.c_str(), rn / 1e6);
    const std::string real_file = read_file(real);
    const double t_real = best_of(runs, [&] { decode_all(real_file); });
    row("our block decoder alone (lzb_decompress)", rn, t_real, t_real, 0, 0);
    auto real_prog = [&](const char *what, const std::vector<std::string> &args) {
      run_stats st = run_program(args, runs, work);
      row(what, rn, st.seconds, t_real, st.max_rss_kb, st.status);
    };
    real_prog("cat of its plain text", {"cat", real_text_file});
    real_prog("sptrace cat", {sptrace, "cat", real});
    real_prog("sptrace collapse --state all", {sptrace, "collapse", "--state", "all", real});
    real_prog("sptrace collapse (runnable)", {sptrace, "collapse", real});
    real_prog("sptrace check", {sptrace, "check", real});
    if (!baseline.empty()) {
      real_prog("baseline sptrace collapse --state all", {baseline, "collapse", "--state", "all", real});
      real_prog("baseline sptrace collapse (runnable)", {baseline, "collapse", real});
    }
  }
  unlink(text_file.c_str());
  unlink(trace_file.c_str());
  unlink(trace2_file.c_str());
  unlink(lz4_file.c_str());
  return 0;
}
