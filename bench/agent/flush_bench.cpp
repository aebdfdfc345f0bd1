// What writing a chunk every flushSeconds costs beside writing one only when
// the trace buffer passes 10,000,000 bytes (size-only flushing), in one run:
//
// 1. Compression: the trace-text corpus cut at pass ends into chunks of the
//    sizes that some seconds of sampling give, each compressed as the agent
//    does (one lzb_compress per chunk, 4 bytes of length prefix), beside the
//    10,000,000-byte chunks of size-only flushing: file bytes per text byte
//    and compression time per MB.
// 2. In a real JVM: the agent benchmark's CPU-bound workload with no agent,
//    with the agent flushing by size only (flushSeconds 0), every 5 s (the
//    tracker's default) and every 1 s, interleaved, pinned with taskset:
//    throughput against no agent of the same round, chunks written, the
//    trace's file bytes per text byte, the agent's time per pass, and the CPU
//    time of the agent's thread over the run (read from /proc while it runs),
//    against size-only flushing of the same round: the cost that survives a
//    busy, noisy machine better than throughput does.
//
// Usage: flush_bench [--corpus trace-text.zst] [--jdk DIR] [--rounds N]
//                    [--measure S] [--cpus LIST] [--workers W] [--idle I] [--no-jvm]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lzblock.h"
#include "trace_decode.h"
#include "trace_limits.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string corpus = SP_CORPUS;
  std::string jdk = SP_JDK17_HOME;
  int rounds = 5;
  double warmup = 2, measure = 12;
  std::string cpus = "2-7";
  int workers = 4, idle = 16;
  bool jvm = true;
};

std::string read_corpus(const std::string &path) {
  std::string cmd = "zstd -dc '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  std::string text;
  if (p == nullptr) return text;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Cuts text after the end record that first takes a chunk to target bytes or
// more, as a flush after a pass does; a chunk never exceeds the buffer.
std::vector<std::pair<size_t, size_t>> cut_at_passes(const std::string &text, size_t target) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size() - 1;
    bool end_record = text.compare(pos, 2, "!\t") == 0;
    pos = nl + 1;
    if ((end_record && pos - start >= target) || pos - start >= size_t(kFlushThreshold)) {
      chunks.push_back({start, pos - start});
      start = pos;
    }
  }
  if (pos > start) chunks.push_back({start, pos - start});
  return chunks;
}

void compression_part(const Options &o) {
  std::string text = read_corpus(o.corpus);
  if (text.size() < 60000000) {
    fprintf(stderr, "cannot read the corpus %s\n", o.corpus.c_str());
    exit(2);
  }
  text.resize(60000000);
  text.resize(text.find('\n', text.rfind("\n!\t") + 1) + 1);  // after the last whole pass
  std::vector<unsigned char> block(kBlockCapacity);
  static compress_state state;
  printf("1. compression of the corpus (%zu bytes of text) cut at pass ends into chunks\n", text.size());
  printf("%-22s %8s %12s %14s %10s %12s %10s\n", "chunk of", "chunks", "file bytes", "text/file", "vs size",
         "ms per MB", "vs size");
  struct Size {
    const char *name;
    size_t bytes;
  };
  const Size sizes[] = {{"10 MB (size-only)", size_t(kFlushThreshold) + 1},
                        {"8.8 MB (busy, 5 s)", 8800000},
                        {"4 MB", 4000000},
                        {"1.1 MB (javac, 5 s)", 1100000},
                        {"256 KB", 256000},
                        {"64 KB", 64000},
                        {"16 KB", 16000}};
  double base_ratio = 0, base_ms = 0;
  for (const Size &s : sizes) {
    auto chunks = cut_at_passes(text, s.bytes);
    size_t file = 0;
    std::vector<double> times;
    for (int rep = 0; rep < 5; ++rep) {
      file = 0;
      auto t0 = std::chrono::steady_clock::now();
      for (auto &c : chunks) file += 4 + lzb_compress(text.data() + c.first, block.data(), c.second, &state);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double ratio = double(text.size()) / double(file);
    double ms_per_mb = *std::min_element(times.begin(), times.end()) / (double(text.size()) / 1e6);
    if (base_ratio == 0) {
      base_ratio = ratio;
      base_ms = ms_per_mb;
    }
    printf("%-22s %8zu %12zu %14.2f %10.3f %12.3f %10.3f\n", s.name, chunks.size(), file, ratio, ratio / base_ratio,
           ms_per_mb, ms_per_mb / base_ms);
  }
  fflush(stdout);
}

struct Run {
  double ops = 0;
  size_t chunks = 0;
  double text_per_file = 0;
  double pass_us = 0;
  double text_mb_per_s = 0;
  double agent_ms = -1;  // CPU time of the agent's thread over the run
};

// CPU time (ms) of the agent's sampling thread of process pid, the JVM
// thread named Thread-0 (the workload names all of its own), or -1.
double agent_thread_cpu_ms(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (auto &e : fs::directory_iterator(task, ec)) {
    std::string comm = sptest::read_file(e.path().string() + "/comm");
    if (comm != "Thread-0\n") continue;
    std::string stat = sptest::read_file(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    if (f.size() < 13) return -1;
    return (atof(f[11].c_str()) + atof(f[12].c_str())) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// Runs argv with its standard output in out_file; while it runs, the agent
// thread's CPU time is read every 100 ms, and the last reading is kept.
std::string run_capture(const std::vector<std::string> &argv, const std::string &out_file, double &agent_ms) {
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out_file.c_str(), "w", stdout) == nullptr) _exit(120);
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(121);
  }
  agent_ms = -1;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // taskset execs the JVM in the same process.
    double ms = agent_thread_cpu_ms(pid);
    if (ms >= 0) agent_ms = ms;
    usleep(100000);
  }
  return sptest::read_file(out_file);
}

Run run_one(const Options &o, int flush, const std::string &dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> argv = {"taskset", "-c", o.cpus, o.jdk + "/bin/java", "-Xms512m", "-Xmx512m"};
  if (flush >= 0) {
    argv.insert(argv.end(),
                {std::string("-agentpath:") + SP_AGENT_SO, "-Dzor.profiler.outputTraceDirectory=" + dir + "/",
                 "-Dzor.profiler.outputNuboTrace=0123456789", "-Dzor.profiler.flushSeconds=" + std::to_string(flush)});
  }
  argv.insert(argv.end(), {"-cp", SP_WORKLOAD_JAR ":" SP_TRACKER_JAR, "zor.bench.Workload", std::to_string(o.workers),
                           std::to_string(o.idle), std::to_string(o.warmup), std::to_string(o.measure)});
  double agent_ms = -1;
  std::string out = run_capture(argv, dir + "/stdout", agent_ms);
  Run r;
  r.agent_ms = agent_ms;
  size_t p = out.find("ops_per_sec ");
  if (p != std::string::npos) r.ops = atof(out.c_str() + p + 12);
  if (flush < 0) return r;
  std::vector<sptest::Chunk> chunks;
  std::string path = dir + "/samplingOutput.txt";
  if (!sptest::decode_trace_file(path, &chunks).empty()) return r;
  std::string text;
  for (auto &c : chunks) text += c.text;
  r.chunks = chunks.size();
  r.text_per_file = double(text.size()) / double(fs::file_size(path));
  sptest::Trace t;
  sptest::parse_trace(text, true, &t);
  std::vector<double> pass;
  int64_t first = 0, last = 0;
  for (auto &ps : t.passes) {
    if (!ps.complete) continue;
    if (!first) first = ps.time;
    last = ps.endTime;
    pass.push_back(double(ps.endTime - ps.time) / 1000);
  }
  r.pass_us = median(pass);
  r.text_mb_per_s = last > first ? double(text.size()) / 1e6 / (double(last - first) / 1e9) : 0;
  return r;
}

void jvm_part(const Options &o) {
  printf("\n2. %s, cpus %s, %d workers + %d idle threads, samplingRatio 20000, %d rounds of %.0f s (+%.0f s)\n",
         o.jdk.c_str(), o.cpus.c_str(), o.workers, o.idle, o.rounds, o.measure, o.warmup);
  fflush(stdout);
  struct Config {
    const char *name;
    int flush;  // -1: no agent
  };
  const Config configs[] = {{"none", -1}, {"size only", 0}, {"flush 5 s", 5}, {"flush 1 s", 1}};
  const size_t n = sizeof configs / sizeof configs[0];
  std::vector<std::vector<Run>> runs(n);
  std::string base = fs::temp_directory_path() / ("sp-flush-bench-" + std::to_string(getpid()));
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t k = 0; k < n; ++k) {
      size_t c = (k + size_t(round)) % n;  // the order rotates each round
      runs[c].push_back(run_one(o, configs[c].flush, base));
    }
    fprintf(stderr, "round %d done\n", round + 1);
  }
  fs::remove_all(base);
  printf("%-12s %12s %8s %8s %8s %10s %10s %10s %12s %8s\n", "config", "ops/s", "ratio", "vs size", "chunks",
         "text/file", "pass us", "text MB/s", "agent cpu ms", "vs size");
  for (size_t c = 0; c < n; ++c) {
    std::vector<double> ops, ratio, vs_size, chunks, tpf, pass, rate, cpu, cpu_vs_size;
    for (size_t k = 0; k < runs[c].size(); ++k) {
      const Run &r = runs[c][k];
      ops.push_back(r.ops);
      if (runs[0][k].ops > 0) ratio.push_back(r.ops / runs[0][k].ops);
      if (runs[1][k].ops > 0) vs_size.push_back(r.ops / runs[1][k].ops);
      chunks.push_back(double(r.chunks));
      tpf.push_back(r.text_per_file);
      pass.push_back(r.pass_us);
      rate.push_back(r.text_mb_per_s);
      cpu.push_back(r.agent_ms);
      if (runs[1][k].agent_ms > 0 && r.agent_ms >= 0) cpu_vs_size.push_back(r.agent_ms / runs[1][k].agent_ms);
    }
    printf("%-12s %12.0f %8.3f %8.3f %8.0f %10.2f %10.1f %10.2f %12.0f %8.3f\n", configs[c].name, median(ops),
           median(ratio), median(vs_size), median(chunks), median(tpf), median(pass), median(rate),
           c == 0 ? 0.0 : median(cpu), c == 0 ? 0.0 : median(cpu_vs_size));
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", k.c_str());
        exit(64);
      }
      return argv[++i];
    };
    if (k == "--corpus")
      o.corpus = next();
    else if (k == "--jdk")
      o.jdk = next();
    else if (k == "--rounds")
      o.rounds = atoi(next().c_str());
    else if (k == "--measure")
      o.measure = atof(next().c_str());
    else if (k == "--cpus")
      o.cpus = next();
    else if (k == "--workers")
      o.workers = atoi(next().c_str());
    else if (k == "--idle")
      o.idle = atoi(next().c_str());
    else if (k == "--no-jvm")
      o.jvm = false;
    else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 64;
    }
  }
  compression_part(o);
  if (o.jvm) jvm_part(o);
  return 0;
}
