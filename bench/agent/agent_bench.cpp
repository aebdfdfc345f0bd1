// Overhead of the sampling agent on a CPU-bound Java workload, beside its
// anchors, in one run:
//   none          the workload alone
//   agent r=N     libsamplingprofiler.so with samplingRatio N (mean pause N/2 us)
//   bare r=N      a bare loop of GetAllStackTraces(2048) and the three per-frame
//                 lookups at the same pauses, writing nothing
//   jfr P         the flight recorder sampling jdk.ExecutionSample every P
// Configurations run interleaved, one of each per round, pinned with taskset
// to a fixed set of cores. Printed per configuration: median throughput and
// its interquartile range, the ratio to no agent of the same round (median
// and interquartile range over the rounds), thread stacks sampled per
// second, CPU time lost per sampled stack, and for the agent its own time per
// pass (end record minus sample record) beside GetAllStackTraces alone and
// beside the bare loop's per-frame lookups of one pass.
//
// Usage: agent_bench [--jdk DIR] [--rounds N] [--warmup S] [--measure S]
//                    [--cpus LIST] [--workers W] [--idle I]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trace_decode.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string jdk = SP_JDK17_HOME;
  int rounds = 6;
  double warmup = 2, measure = 4;
  std::string cpus = "2-7";
  int workers = 4, idle = 16;
};

struct Config {
  std::string name;
  std::vector<std::string> jvm_args;
  enum Kind { kNone, kAgent, kBare, kJfr } kind;
};

struct RunStats {
  double ops = 0;
  double stacks_per_s = 0;
  double pass_us = 0;    // agent: median end - sample
  double gast_us = 0;    // bare: median GetAllStackTraces
  double lookup_us = 0;  // bare: median time of one pass's per-frame lookups
};

std::string run_capture(const std::vector<std::string> &argv, const std::string &out_file) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE *f = freopen(out_file.c_str(), "w", stdout);
    if (!f) _exit(120);
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(121);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return sptest::read_file(out_file);
}

std::map<std::string, std::string> key_values(const std::string &text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    size_t sp = l.find(' ');
    if (sp != std::string::npos) kv[l.substr(0, sp)] = l.substr(sp + 1);
  }
  return kv;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = q * double(v.size() - 1);
  size_t i = size_t(pos);
  double f = pos - double(i);
  return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

RunStats run_one(const Options &o, const Config &c, const std::string &dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> argv = {"taskset", "-c", o.cpus, o.jdk + "/bin/java", "-Xms512m", "-Xmx512m"};
  for (auto &a : c.jvm_args) {
    std::string s = a;
    size_t p = s.find("@DIR@");
    if (p != std::string::npos) s.replace(p, 5, dir);
    argv.push_back(s);
  }
  argv.insert(argv.end(), {"-cp", SP_WORKLOAD_JAR ":" SP_TRACKER_JAR, "zor.bench.Workload", std::to_string(o.workers),
                           std::to_string(o.idle), std::to_string(o.warmup), std::to_string(o.measure)});
  auto kv = key_values(run_capture(argv, dir + "/stdout"));
  RunStats r;
  r.ops = atof(kv["ops_per_sec"].c_str());
  if (c.kind == Config::kAgent) {
    std::vector<sptest::Chunk> chunks;
    std::string text;
    if (sptest::decode_trace_file(dir + "/samplingOutput.txt", &chunks).empty()) {
      for (auto &ch : chunks) text += ch.text;
      sptest::Trace t;
      sptest::parse_trace(text, true, &t);
      std::vector<double> pass;
      double threads = 0;
      int64_t first = 0, last = 0;
      for (auto &p : t.passes) {
        if (!p.complete) continue;
        if (!first) first = p.time;
        last = p.endTime;
        pass.push_back(double(p.endTime - p.time) / 1000);
        threads += p.threads;
      }
      r.pass_us = median(pass);
      r.stacks_per_s = last > first ? threads / (double(last - first) / 1e9) : 0;
    }
  } else if (c.kind == Config::kBare) {
    double span = atof(kv["probe_span_ns"].c_str()) / 1e9;
    r.stacks_per_s = span > 0 ? atof(kv["probe_stacks"].c_str()) / span : 0;
    r.gast_us = atof(kv["probe_gast_median_ns"].c_str()) / 1000;
    r.lookup_us = atof(kv["probe_lookup_median_ns"].c_str()) / 1000;
  } else if (c.kind == Config::kJfr) {
    std::string summary = run_capture({o.jdk + "/bin/jfr", "summary", dir + "/rec.jfr"}, dir + "/summary");
    std::istringstream in(summary);
    double count = 0, duration = 0;
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      std::string a, b;
      ls >> a >> b;
      if (a == "jdk.ExecutionSample") count = atof(b.c_str());
      if (a == "Duration:") duration = atof(b.c_str());
    }
    r.stacks_per_s = duration > 0 ? count / duration : 0;
  }
  return r;
}

void write_jfc(const std::string &path, const char *period) {
  FILE *f = fopen(path.c_str(), "w");
  fprintf(f,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration version=\"2.0\" label=\"exec\">\n"
          "  <event name=\"jdk.ExecutionSample\">\n    <setting name=\"enabled\">true</setting>\n"
          "    <setting name=\"period\">%s</setting>\n  </event>\n</configuration>\n",
          period);
  fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--jdk")
      o.jdk = v;
    else if (k == "--rounds")
      o.rounds = atoi(v.c_str());
    else if (k == "--warmup")
      o.warmup = atof(v.c_str());
    else if (k == "--measure")
      o.measure = atof(v.c_str());
    else if (k == "--cpus")
      o.cpus = v;
    else if (k == "--workers")
      o.workers = atoi(v.c_str());
    else if (k == "--idle")
      o.idle = atoi(v.c_str());
    else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::string base = fs::temp_directory_path() / ("sp-agent-bench-" + std::to_string(getpid()));
  fs::create_directories(base);
  write_jfc(base + "/exec1.jfc", "1 ms");
  write_jfc(base + "/exec10.jfc", "10 ms");
  const std::string agent = std::string("-agentpath:") + SP_AGENT_SO;
  const std::string probe = std::string("-agentpath:") + SP_PROBE_SO;
  auto agent_args = [&](int ratio) {
    return std::vector<std::string>{agent, "-Dzor.profiler.samplingRatio=" + std::to_string(ratio),
                                    "-Dzor.profiler.outputTraceDirectory=@DIR@/",
                                    "-Dzor.profiler.outputNuboTrace=0123456789"};
  };
  std::vector<Config> configs = {
      {"none", {}, Config::kNone},
      {"agent r=2000", agent_args(2000), Config::kAgent},
      {"agent r=20000", agent_args(20000), Config::kAgent},
      {"bare r=2000", {probe + "=ratio=2000,lookups=1"}, Config::kBare},
      {"bare r=20000", {probe + "=ratio=20000,lookups=1"}, Config::kBare},
      {"jfr 1 ms", {"-XX:StartFlightRecording:filename=@DIR@/rec.jfr,settings=" + base + "/exec1.jfc"}, Config::kJfr},
      {"jfr 10 ms", {"-XX:StartFlightRecording:filename=@DIR@/rec.jfr,settings=" + base + "/exec10.jfc"}, Config::kJfr},
  };
  printf("agent benchmark: %s, cpus %s, %d workers + %d idle threads, %d rounds of %.1f s (+%.1f s warm-up)\n",
         o.jdk.c_str(), o.cpus.c_str(), o.workers, o.idle, o.rounds, o.measure, o.warmup);
  fflush(stdout);
  std::vector<std::vector<RunStats>> results(configs.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t k = 0; k < configs.size(); ++k) {
      size_t c = (k + size_t(round)) % configs.size();  // rotate the order each round
      results[c].push_back(run_one(o, configs[c], base + "/run"));
    }
    fprintf(stderr, "round %d done\n", round + 1);
  }
  printf("\nthroughput per round (ops/s):\n");
  for (size_t c = 0; c < configs.size(); ++c) {
    printf("  %-14s", configs[c].name.c_str());
    for (auto &r : results[c]) printf(" %9.0f", r.ops);
    printf("\n");
  }
  // Each configuration's throughput over that of no agent in the same round:
  // rounds interleave, so a slow spell of the machine cancels out.
  printf("\n%-14s %12s %10s %7s %7s %12s %10s %10s %10s\n", "config", "ops/s", "IQR", "ratio", "IQR", "stacks/s",
         "us/stack", "pass us", "GAST us");
  for (size_t c = 0; c < configs.size(); ++c) {
    std::vector<double> ops, sps, pass, gast;
    for (auto &r : results[c]) {
      ops.push_back(r.ops);
      sps.push_back(r.stacks_per_s);
      // For the bare loop "pass" is its lookups alone, the agent's pass
      // without formatting and appending.
      pass.push_back(configs[c].kind == Config::kBare ? r.lookup_us : r.pass_us);
      gast.push_back(r.gast_us);
    }
    std::vector<double> ratios;
    for (size_t k = 0; k < results[c].size(); ++k)
      if (results[0][k].ops > 0) ratios.push_back(results[c][k].ops / results[0][k].ops);
    double m = median(ops), iqr = quantile(ops, 0.75) - quantile(ops, 0.25);
    double ratio = median(ratios), ratio_iqr = quantile(ratios, 0.75) - quantile(ratios, 0.25);
    double s = median(sps);
    // CPU time the workload lost per sampled stack: the lost share of the
    // workers' cores, per stack.
    double cost = s > 0 ? (1 - ratio) * o.workers * 1e6 / s : 0;
    printf("%-14s %12.0f %10.0f %7.3f %7.3f %12.0f %10.2f %10.1f %10.1f\n", configs[c].name.c_str(), m, iqr, ratio,
           ratio_iqr, s, c == 0 ? 0.0 : cost, median(pass), median(gast));
  }
  fs::remove_all(base);
  return 0;
}
