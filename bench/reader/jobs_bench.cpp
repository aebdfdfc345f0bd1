// jobs_bench - sptrace's views (and check) read on 1 to N threads, on a large trace made
// from a real agent trace, beside their anchors measured in the same run: our
// block decoder alone on one thread, cat of the plain text, zstd -d of the
// same text, and the JDK's own tools on a flight recording of the workload.
//
//   jobs_bench --sptrace BIN --text TRACE_TEXT [--mb 2000] [--work DIR] [--jobs 1,2,4,8]
//              [--jfr JFR_TOOL --recording REC.jfr [--jfr25 JDK25_JFR_TOOL]]
//
// The trace is TRACE_TEXT's passes repeated until the text holds --mb MB, cut
// into chunks the way the agent flushes (after the pass that takes a block
// past the flush threshold), written as it is made so that this program never
// holds the whole text. Each program runs once; figures are MB/s of trace
// text with the peak resident set, and seconds per million stack samples.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct run_stats {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = 0;
  std::string out;  // standard output, when asked for
};

// Runs argv once through /usr/bin/time (for the peak resident set), standard
// output to /dev/null or to a file that is read back.
run_stats run_program(const std::vector<std::string> &argv, const std::string &work, bool keep_output = false) {
  run_stats st;
  const std::string rss_file = work + "/jobs_bench.rss", out_file = work + "/jobs_bench.out";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  for (const std::string &a : full) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, keep_output ? out_file.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const auto t0 = clock_type::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    perror("posix_spawn /usr/bin/time");
    exit(2);
  }
  int status;
  waitpid(pid, &status, 0);
  st.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  const std::string rss = read_file(rss_file);
  // time prints "Command exited with non-zero status N" before the figure.
  const size_t last = rss.find_last_of("0123456789");
  const size_t before = rss.find_last_not_of("0123456789", last);
  st.max_rss_kb = last == std::string::npos ? 0 : atol(rss.c_str() + (before == std::string::npos ? 0 : before + 1));
  st.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (keep_output) st.out = read_file(out_file);
  return st;
}

struct made_trace {
  double text_bytes = 0, file_bytes = 0;
  size_t chunks = 0;
};

// The passes of text repeated into a trace of at least mb MB of text, written
// to trace_path, and the same text to text_path.
made_trace make_trace(const std::string &text, double mb, const std::string &trace_path, const std::string &text_path) {
  const size_t first_pass = text.find("\n#\t") + 1;
  const size_t last_end = text.rfind("\n!\t");
  const size_t body_end = text.find('\n', last_end + 1) + 1;
  const std::string_view header(text.data(), first_pass), body(text.data() + first_pass, body_end - first_pass);
  FILE *trace = fopen(trace_path.c_str(), "wb"), *plain = fopen(text_path.c_str(), "wb");
  if (!trace || !plain) {
    perror("jobs_bench: output");
    exit(2);
  }
  static compress_state state;
  std::vector<char> block(kBlockCapacity);
  std::string buffer;
  made_trace m;
  auto flush = [&] {
    const size_t n = lzb_compress(buffer.data(), block.data(), buffer.size(), &state);
    const unsigned char prefix[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                                     (unsigned char)n};
    fwrite(prefix, 1, 4, trace);
    fwrite(block.data(), 1, n, trace);
    fwrite(buffer.data(), 1, buffer.size(), plain);
    m.file_bytes += 4 + double(n);
    m.text_bytes += double(buffer.size());
    m.chunks++;
    buffer.clear();
  };
  buffer.append(header);
  while (m.text_bytes + double(buffer.size()) < mb * 1e6) {
    // Pass by pass, as the agent's buffer fills.
    for (size_t pos = 0; pos < body.size();) {
      const size_t end = body.find("\n!\t", pos);
      const size_t next = end == std::string_view::npos ? body.size() : body.find('\n', end + 1) + 1;
      buffer.append(body.substr(pos, next - pos));
      pos = next;
      if (buffer.size() > size_t{kFlushThreshold}) flush();
    }
  }
  if (!buffer.empty()) flush();
  fclose(trace);
  fclose(plain);
  return m;
}

// Our decoder alone over every block of the trace file, on this thread.
double decode_alone(const std::string &trace_path, size_t &bytes) {
  const std::string file = read_file(trace_path);
  std::vector<char> out(size_t{kBufferCapacity} + 64);
  static decompress_state state;
  bytes = 0;
  const auto t0 = clock_type::now();
  for (size_t at = 0; at + 4 <= file.size();) {
    const auto *p = reinterpret_cast<const unsigned char *>(file.data() + at);
    const size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    if (len) bytes += lzb_decompress(p + 4, out.data(), &state);
    at += 4 + len;
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void row(const std::string &what, double text_bytes, const run_stats &s, double decoder_s, double collapse1_s) {
  printf("  %-40s %8.2f s %8.0f MB/s %6.2fx %6.2fx", what.c_str(), s.seconds, text_bytes / s.seconds / 1e6,
         decoder_s / s.seconds, collapse1_s > 0 ? collapse1_s / s.seconds : 0.0);
  if (s.max_rss_kb) printf(" %8.1f MB", double(s.max_rss_kb) / 1024);
  if (s.status) printf("  (exit %d)", s.status);
  printf("\n");
}

// The count of one event type in `jfr summary` output ("  jdk.ExecutionSample  123  4567").
long summary_count(const std::string &summary, const std::string &event) {
  const size_t at = summary.find(" " + event + " ");
  if (at == std::string::npos) return 0;
  return atol(summary.c_str() + summary.find_first_of("0123456789", at + event.size() + 1));
}

}  // namespace

int main(int argc, char **argv) {
  std::string sptrace, text_path, work = "/tmp", jfr, jfr25, recording;
  std::vector<int> jobs = {1, 2, 4, 8};
  double mb = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--sptrace") sptrace = v;
    if (a == "--text") text_path = v;
    if (a == "--mb") mb = atof(v.c_str());
    if (a == "--work") work = v;
    if (a == "--jfr") jfr = v;
    if (a == "--jfr25") jfr25 = v;
    if (a == "--recording") recording = v;
    if (a == "--jobs") {
      jobs.clear();
      for (const char *p = v.c_str(); *p; p += *p == ',') jobs.push_back(int(strtol(p, const_cast<char **>(&p), 10)));
    }
  }
  if (sptrace.empty() || text_path.empty()) {
    fprintf(stderr,
            "usage: jobs_bench --sptrace BIN --text TRACE_TEXT [--mb 2000] [--work DIR] [--jobs 1,2,4,8]"
            " [--jfr JFR --recording REC.jfr [--jfr25 JFR]]\n");
    return 2;
  }
  const std::string trace = work + "/jobs_bench.trace", plain = work + "/jobs_bench.txt", zst = plain + ".zst";
  made_trace m;
  {
    const std::string text = read_file(text_path);
    m = make_trace(text, mb, trace, plain);
  }
  run_program({"zstd", "-q", "-f", "-1", "-T0", plain, "-o", zst}, work);
  const double n = m.text_bytes;
  printf("trace: %.1f MB of text in %zu chunks, %.1f MB file (ratio %.1f), made from %s\n", n / 1e6, m.chunks,
         m.file_bytes / 1e6, n / m.file_bytes, text_path.c_str());

  // Stack samples in the trace, for the figures per million (the thread
  // samples top counts: runnable, with a frame to show).
  const run_stats top_all = run_program({sptrace, "top", trace, "--limit", "1"}, work, true);
  const size_t in = top_all.out.find(" samples in ");
  const size_t line = in == std::string::npos ? std::string::npos : top_all.out.rfind('\n', in);
  const double samples =
      in == std::string::npos ? 0 : atof(top_all.out.c_str() + (line == std::string::npos ? 0 : line + 1));
  printf("stack samples (sptrace top, state runnable): %.0f\n\n", samples);

  size_t decoded = 0;
  const double decoder_s = decode_alone(trace, decoded);
  printf("  %-40s %10s %13s %7s %7s %11s\n", "", "time", "text", "vs dec", "vs c@1", "peak RSS");
  run_stats dec;
  dec.seconds = decoder_s;
  row("our block decoder alone, one thread", n, dec, decoder_s, 0);
  row("cat of the plain text", n, run_program({"cat", plain}, work), decoder_s, 0);
  row("zstd -d of the same text (zstd -1)", n, run_program({"zstd", "-q", "-d", "-c", zst}, work), decoder_s, 0);
  double collapse1 = 0;
  for (const char *cmd : {"collapse", "top", "flame", "stats", "check"}) {
    double first = 0;
    for (int j : jobs) {
      const run_stats s = run_program({sptrace, cmd, trace, "--jobs", std::to_string(j)}, work);
      if (first == 0) first = s.seconds;
      if (collapse1 == 0) collapse1 = s.seconds;
      row(std::string("sptrace ") + cmd + " --jobs " + std::to_string(j), n, s, decoder_s, first);
    }
  }
  printf("  (vs dec: speed against the decoder alone; vs c@1: against the same command at the first --jobs)\n");
  const run_stats c1 = run_program({sptrace, "collapse", trace, "--jobs", std::to_string(jobs.front())}, work);
  const run_stats cn = run_program({sptrace, "collapse", trace, "--jobs", std::to_string(jobs.back())}, work);
  printf("\nper million stack samples: sptrace collapse --jobs %d %.3f s, --jobs %d %.3f s\n", jobs.front(),
         c1.seconds / (samples / 1e6), jobs.back(), cn.seconds / (samples / 1e6));

  if (!jfr.empty() && !recording.empty()) {
    const run_stats summary = run_program({jfr, "summary", recording}, work, true);
    const long events = summary_count(summary.out, "jdk.ExecutionSample");
    const run_stats print = run_program({jfr, "print", "--events", "jdk.ExecutionSample", recording}, work);
    printf("JDK flight recording %s: %ld jdk.ExecutionSample events\n", recording.c_str(), events);
    printf("  jfr print --events jdk.ExecutionSample   %8.2f s  %.3f s per million  %8.1f MB\n", print.seconds,
           events ? print.seconds / (double(events) / 1e6) : 0.0, double(print.max_rss_kb) / 1024);
    if (!jfr25.empty()) {
      const run_stats view = run_program({jfr25, "view", "hot-methods", recording}, work);
      printf("  jfr view hot-methods (JDK 25)            %8.2f s  %.3f s per million  %8.1f MB%s\n", view.seconds,
             events ? view.seconds / (double(events) / 1e6) : 0.0, double(view.max_rss_kb) / 1024,
             view.status ? "  (failed)" : "");
    }
  }
  unlink(trace.c_str());
  unlink(plain.c_str());
  unlink(zst.c_str());
  return 0;
}
