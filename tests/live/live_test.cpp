// Live profiling in real JVMs: the agent loaded into a running JVM with jcmd,
// chunks written every flushSeconds, what a SIGKILL loses, and (with sptrace)
// attaching with one command and following a trace while it grows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jvm_harness.h"
#include "profile.h"
#include "trace_decode.h"

using namespace sptest;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSecond = 1000000000;

// The feature version of the JDK under test, from its release file.
int jdk_feature() {
  std::string release = read_file(java_home() + "/release");
  size_t p = release.find("JAVA_VERSION=\"");
  return p == std::string::npos ? 0 : atoi(release.c_str() + p + 14);
}

std::string targets_classpath() { return targets_jar() + ":" + tracker_jar(); }

std::vector<std::string> props(const std::string &dir, int flush_seconds, int ratio = 2000) {
  std::vector<std::string> v = {
      "-Dzor.profiler.samplingRatio=" + std::to_string(ratio), "-Dzor.profiler.outputTraceDirectory=" + dir + "/",
      "-Dzor.profiler.outputNuboTrace=0123456789", "-Dzor.profiler.flushSeconds=" + std::to_string(flush_seconds)};
  // JDK 21 and later warn on standard error about an agent loaded into a
  // running VM unless it was started expecting one.
  if (jdk_feature() >= 21) v.push_back("-XX:+EnableDynamicAgentLoading");
  return v;
}

JvmRun live_run(const std::string &wd, std::vector<std::string> args, int flush_seconds, bool with_agent) {
  JvmRun run;
  run.workdir = wd;
  run.with_agent = with_agent;
  run.classpath = targets_classpath();
  run.main_class = "zor.livetest.LiveTarget";
  run.jvm_args = props(wd, flush_seconds);
  run.args = std::move(args);
  return run;
}

struct Cmd {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs argv to its end (killing it after timeout_s), capturing its output.
Cmd run_cmd(const std::vector<std::string> &argv, int timeout_s = 60) {
  std::string out_path = fresh_dir("cmd") + "/out";
  pid_t pid = fork();
  if (pid == 0) {
    FILE *f = freopen(out_path.c_str(), "w", stdout);
    if (f == nullptr || dup2(fileno(stdout), 2) < 0) _exit(120);
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(121);
  }
  int status = 0;
  int64_t deadline = monotonic_ns() + int64_t(timeout_s) * kSecond;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (monotonic_ns() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  Cmd c;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.out = read_file(out_path);
  return c;
}

Cmd jcmd_load(int pid) {
  return run_cmd({java_home() + "/bin/jcmd", std::to_string(pid), "JVMTI.agent_load", agent_path()});
}

// Number of whole chunks at the start of the file.
size_t whole_chunks(const std::string &path) {
  std::string b = read_file(path);
  size_t n = 0, pos = 0;
  while (pos + 4 <= b.size()) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data()) + pos;
    size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (pos + 4 + len > b.size()) break;
    pos += 4 + len;
    ++n;
  }
  return n;
}

struct Decoded {
  std::vector<Chunk> chunks;
  std::vector<int64_t> chunk_last_end;  // end time of the last whole pass of each chunk (0: none)
  std::string text;
  Trace trace;
};

// Decodes a trace: whole chunks (a chunk cut by a kill only when
// allow_cut_tail), the record grammar, and passes that follow one another in
// time without overlapping (one sampler).
testing::AssertionResult decode(const std::string &path, bool allow_cut_tail, Decoded *d) {
  std::string err = decode_trace_file(path, &d->chunks);
  if (!err.empty() && !(allow_cut_tail && err.compare(0, 9, "truncated") == 0))
    return testing::AssertionFailure() << path << ": " << err;
  for (const Chunk &c : d->chunks) {
    d->text += c.text;
    size_t p = c.text.rfind("\n!\t");
    d->chunk_last_end.push_back(p == std::string::npos ? 0 : atoll(c.text.c_str() + p + 3));
  }
  if (d->text.empty()) return testing::AssertionSuccess();
  err = parse_trace(d->text, true, &d->trace);
  if (!err.empty()) return testing::AssertionFailure() << path << ": " << err;
  int64_t prev = INT64_MIN;
  for (const Pass &p : d->trace.passes) {
    if (p.time < prev) return testing::AssertionFailure() << "passes overlap: " << p.time << " < " << prev;
    if (p.complete && int32_t(p.samples.size()) != p.threads)
      return testing::AssertionFailure() << p.threads << " threads announced, " << p.samples.size() << " written";
    prev = p.complete ? p.endTime : p.time;
  }
  return testing::AssertionSuccess();
}

size_t complete_passes(const Trace &t) {
  return size_t(std::count_if(t.passes.begin(), t.passes.end(), [](const Pass &p) { return p.complete; }));
}

bool has_frame(const Trace &t, const std::string &method) {
  for (const Pass &p : t.passes)
    for (const ThreadSample &s : p.samples)
      for (auto &f : s.frames)
        if (f.first == method) return true;
  return false;
}

bool has_episode(const Trace &t, const std::string &name) {
  return std::any_of(t.passes.begin(), t.passes.end(), [&](const Pass &p) { return p.trackerName == name; });
}

std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (auto &x : v) s += x + "\n";
  return s;
}

void figures(const std::string &json) { std::cout << "FIGURES {\"jdk\": " << jdk_feature() << ", " << json << "}\n"; }

}  // namespace

// The agent loaded with jcmd into a JVM that runs without it: it samples at
// once, the presence method finds it, and every exit path after the attach
// writes the final chunk at unload. With flushSeconds 0 that chunk is the
// only one, so it can come only from the unload.
TEST(Attach, LoadsAndEndsByEveryExitPath) {
  struct Case {
    const char *how;
    int signal;
    int exit_code;
    std::vector<std::string> allowed_err;
  };
  const std::vector<std::string> uncaught = {"Exception in thread \"main\" java.lang.IllegalStateException: boom",
                                             "\tat "};
  const Case cases[] = {
      {"return", 0, 0, {}},         {"system", 0, 3, {}},         {"halt", 0, 5, {}},
      {"uncaught", 0, 1, uncaught}, {"signal", SIGTERM, 143, {}}, {"signal", SIGINT, 130, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.signal));
    std::string wd = fresh_dir(std::string("attach-") + c.how + std::to_string(c.signal));
    std::string trace = wd + "/samplingOutput.txt";
    JvmProcess p = start_jvm(live_run(wd, {"attached", trace, "800", c.how}, 0, false));
    ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
    EXPECT_FALSE(fs::exists(trace));
    int64_t before = monotonic_ns();
    Cmd load = jcmd_load(p.pid);
    EXPECT_NE(load.out.find("return code: 0"), std::string::npos) << load.out;
    if (c.signal) {
      EXPECT_TRUE(wait_for_line(p, "signal-me", 30000));
      kill(p.pid, c.signal);
    }
    JvmResult r = wait_jvm(p);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    auto bad = unexpected_output(r, c.allowed_err);
    EXPECT_TRUE(bad.empty()) << join(bad);
    EXPECT_EQ(r.values["agent-loaded"], "true");
    Decoded d;
    ASSERT_TRUE(decode(trace, false, &d));
    ASSERT_EQ(d.chunks.size(), 1u) << "the final chunk of the unload, and no other";
    EXPECT_EQ(d.text.compare(0, 175, kHeaderText), 0);
    EXPECT_GE(complete_passes(d.trace), 5u);
    ASSERT_FALSE(d.trace.passes.empty());
    EXPECT_GT(d.trace.passes.front().time, before);
    EXPECT_TRUE(has_frame(d.trace, "liveMarker"));
    EXPECT_TRUE(has_episode(d.trace, "after-attach"));
  }
}

// A second load, after -agentpath or after an attach: jcmd hears that it
// failed, the JVM's standard error says why in one line, and the trace is
// that of one sampler.
TEST(Attach, SecondLoadStartsNoSecondSampler) {
  const std::string kLine =
      "ERROR: the sampling agent is already loaded in this JVM; this load starts no second sampler";
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "-agentpath, then jcmd" : "jcmd twice");
    std::string wd = fresh_dir(at_start ? "second-agentpath" : "second-attach");
    std::string trace = wd + "/samplingOutput.txt";
    JvmProcess p = start_jvm(live_run(wd, {"attached", trace, "1500", "return"}, 1, at_start));
    ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
    if (!at_start) {
      Cmd first = jcmd_load(p.pid);
      EXPECT_NE(first.out.find("return code: 0"), std::string::npos) << first.out;
    }
    ASSERT_TRUE(wait_for_line(p, "agent-loaded true", 30000)) << jvm_stdout(p);
    Cmd second = jcmd_load(p.pid);
    EXPECT_NE(second.out.find("return code: -1"), std::string::npos) << second.out;
    JvmResult r = wait_jvm(p);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, kLine + "\n");
    Decoded d;
    ASSERT_TRUE(decode(trace, false, &d));
    EXPECT_GE(complete_passes(d.trace), 20u);
    EXPECT_EQ(d.text.compare(0, 175, kHeaderText), 0);
    EXPECT_EQ(d.text.find("$\t", 175), std::string::npos) << "header records written twice";
  }
}

// Attached to a quiet program, the agent makes the trace readable about
// flushSeconds after the attach, not when 10 MB of text have gathered.
TEST(Attach, FirstChunkWithinFlushSeconds) {
  const int flush = 1;
  std::string wd = fresh_dir("attach-first");
  std::string trace = wd + "/samplingOutput.txt";
  JvmProcess p = start_jvm(live_run(wd, {"quiet", trace, "4000"}, flush, false));
  ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
  int64_t t0 = monotonic_ns();
  Cmd load = jcmd_load(p.pid);
  int64_t loaded = monotonic_ns();
  EXPECT_NE(load.out.find("return code: 0"), std::string::npos) << load.out;
  int64_t first = 0;
  while (monotonic_ns() < t0 + 10 * kSecond) {
    if (fs::exists(trace) && whole_chunks(trace) > 0) {
      first = monotonic_ns();
      break;
    }
    usleep(5000);
  }
  JvmResult r = wait_jvm(p);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_GT(first, 0) << "no chunk within 10 s of the attach";
  Decoded d;
  ASSERT_TRUE(decode(trace, false, &d));
  ASSERT_GE(d.chunks.size(), 2u);
  // The first chunk went out after the first pass that ended flushSeconds or
  // more after the file's opening, which comes just before the first pass.
  int64_t span = d.chunk_last_end[0] - d.trace.passes.front().time;
  EXPECT_GE(span, flush * kSecond - 50000000);
  EXPECT_LT(span, flush * kSecond + 1000000000);
  figures("\"case\": \"attach_first_chunk\", \"flush_seconds\": " + std::to_string(flush) +
          ", \"jcmd_ms\": " + std::to_string((loaded - t0) / 1000000) +
          ", \"attach_to_first_chunk_ms\": " + std::to_string((first - t0) / 1000000));
}

// A quiet program (one parked thread) under the agent from its start: a chunk
// lands every flushSeconds, each one right after the pass that ended the
// period, while the program runs.
TEST(Flush, QuietProgramGetsAChunkEveryFlushSeconds) {
  for (int flush : {1, 2}) {
    SCOPED_TRACE(flush);
    std::string wd = fresh_dir("quiet" + std::to_string(flush));
    std::string trace = wd + "/samplingOutput.txt";
    JvmRun run = live_run(wd, {"quiet", trace, std::to_string(flush * 2500)}, flush, true);
    JvmResult r = run_jvm(run);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(unexpected_output(r, {}).empty()) << r.err;
    int seen = std::stoi(r.values["chunks"]);
    EXPECT_GE(seen, 2);
    Decoded d;
    ASSERT_TRUE(decode(trace, false, &d));
    ASSERT_GE(int(d.chunks.size()), seen);
    std::string gaps;
    int64_t period_start = d.trace.passes.front().time;
    for (int k = 0; k < seen; ++k) {
      int64_t end = d.chunk_last_end[size_t(k)];
      ASSERT_GT(end, 0) << "chunk " << k << " ends with no whole pass";
      EXPECT_GE(end - period_start, flush * kSecond - 50000000) << "chunk " << k << " came early";
      EXPECT_LT(end - period_start, flush * kSecond + 1000000000) << "chunk " << k << " came late";
      int64_t arrived = std::stoll(r.values["chunk-" + std::to_string(k) + "-at"]);
      EXPECT_GE(arrived, end) << "chunk " << k;
      EXPECT_LT(arrived - end, 1000000000) << "chunk " << k << " reached the file long after its last pass";
      gaps += (k ? ", " : "") + std::to_string((end - period_start) / 1000000);
      period_start = end;
    }
    figures("\"case\": \"quiet\", \"flush_seconds\": " + std::to_string(flush) + ", \"chunk_gaps_ms\": [" + gaps + "]");
  }
}

// SIGKILL: the chunks written so far survive, and with flushSeconds F the
// newest sample in the file is at most about F old at the kill; with size-only
// flushing (F = 0) a quiet program's whole trace is lost.
TEST(Kill, SigkillLosesAtMostFlushSeconds) {
  for (int flush : {1, 2, 0}) {
    SCOPED_TRACE(flush);
    std::string wd = fresh_dir("kill" + std::to_string(flush));
    std::string trace = wd + "/samplingOutput.txt";
    JvmRun run = live_run(wd, {"ready-after", "3500"}, flush, true);
    run.signal_after_ready = SIGKILL;
    JvmResult r = run_jvm(run);
    ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.out << r.err;
    Decoded d;
    ASSERT_TRUE(decode(trace, true, &d));
    if (flush == 0) {
      EXPECT_EQ(d.chunks.size(), 0u) << "size-only flushing wrote a chunk for a quiet program";
      continue;
    }
    ASSERT_GE(d.chunks.size(), 1u);
    int64_t newest = 0;
    for (const Pass &p : d.trace.passes)
      if (p.complete) newest = std::max(newest, p.endTime);
    int64_t lost = r.signal_sent_ns - newest;
    EXPECT_GT(lost, 0);
    EXPECT_LT(lost, flush * kSecond + 500000000) << "the file's newest sample is " << lost / 1000000 << " ms old";
    figures("\"case\": \"sigkill\", \"flush_seconds\": " + std::to_string(flush) +
            ", \"lost_ms\": " + std::to_string(lost / 1000000) + ", \"chunks\": " + std::to_string(d.chunks.size()));
  }
}

namespace {

// A tmux server of the test's own, with one window of a fixed size running
// command, read back as a person would see it.
struct Tmux {
  std::string socket = "sptrace-live-" + std::to_string(getpid());
  Cmd run(std::vector<std::string> args) {
    args.insert(args.begin(), {SP_TMUX, "-L", socket});
    return run_cmd(args, 20);
  }
  bool start(const std::string &command) {
    return run({"new-session", "-d", "-s", "t", "-x", "150", "-y", "60", command}).status == 0;
  }
  std::string screen() { return run({"capture-pane", "-p", "-t", "t"}).out; }
  std::string format(const std::string &f) {
    std::string v = run({"display-message", "-p", "-t", "t", f}).out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  ~Tmux() { run({"kill-server"}); }
};

// The passes of the last "N samples in M passes" line of a screen, or -1.
long passes_shown(const std::string &screen) {
  size_t p = screen.rfind(" passes");
  if (p == std::string::npos) return -1;
  size_t in = screen.rfind(" in ", p);
  return in == std::string::npos ? -1 : atol(screen.c_str() + in + 4);
}

}  // namespace

// top --follow in a terminal while the agent writes the trace: the table
// grows as chunks land, and once the file stops growing the last table
// counts every pass in the file; the terminal is left as it was.
TEST(Follow, TopInATerminalSeesEveryPassThatLands) {
  if (std::string(SP_TMUX).empty()) GTEST_SKIP() << "no tmux";
  std::string wd = fresh_dir("follow-top");
  std::string trace = wd + "/samplingOutput.txt";
  JvmProcess p = start_jvm(live_run(wd, {"steady", "4500"}, 1, true));
  ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
  Tmux t;
  ASSERT_TRUE(
      t.start(std::string(SP_SPTRACE) + " top --follow " + trace + " --idle 3 --limit 5; echo EXIT=$?; sleep 60"));
  std::vector<long> seen;
  std::string last;
  bool alternate_while_following = false;
  int64_t deadline = monotonic_ns() + 40 * kSecond;
  while (monotonic_ns() < deadline) {
    last = t.screen();
    if (last.find("EXIT=") != std::string::npos) break;
    long n = passes_shown(last);
    if (n >= 0 && (seen.empty() || seen.back() != n)) seen.push_back(n);
    if (t.format("#{alternate_on}") == "1") alternate_while_following = true;
    usleep(200000);
  }
  JvmResult r = wait_jvm(p);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(last.find("EXIT=0"), std::string::npos) << last;
  EXPECT_TRUE(alternate_while_following);
  // Redrawn as chunks landed (one a second for about 4.5 s), never going back.
  EXPECT_GE(seen.size(), 3u) << testing::PrintToString(seen);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
  Decoded d;
  ASSERT_TRUE(decode(trace, false, &d));
  EXPECT_EQ(passes_shown(last), long(d.trace.passes.size())) << last;
  EXPECT_NE(last.find("zor/livetest/LiveTarget.liveMarker"), std::string::npos) << last;
  // The screen is the shell's again, with its cursor.
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
}

// stats --follow --window on a program that keeps running: Ctrl-C stops it,
// with the last table left on the terminal and the terminal as it was.
TEST(Follow, StatsWindowStopsOnCtrlC) {
  if (std::string(SP_TMUX).empty()) GTEST_SKIP() << "no tmux";
  std::string wd = fresh_dir("follow-stats");
  std::string trace = wd + "/samplingOutput.txt";
  JvmProcess p = start_jvm(live_run(wd, {"steady", "8000"}, 1, true));
  ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
  Tmux t;
  ASSERT_TRUE(t.start(std::string(SP_SPTRACE) + " stats --follow --window 2 " + trace + "; echo EXIT=$?; sleep 60"));
  // Wait for a table whose window is full: passes of about 2 s.
  std::string screen;
  int64_t deadline = monotonic_ns() + 30 * kSecond;
  while (monotonic_ns() < deadline) {
    screen = t.screen();
    if (screen.find("the last 2.0 s up to") != std::string::npos && screen.find("up to 0.") == std::string::npos &&
        screen.find("up to 1.") == std::string::npos && screen.find("up to 2.") == std::string::npos)
      break;
    usleep(200000);
  }
  ASSERT_NE(screen.find("Statistics of"), std::string::npos) << screen;
  t.run({"send-keys", "-t", "t", "C-c"});
  std::string last;
  deadline = monotonic_ns() + 10 * kSecond;
  while (monotonic_ns() < deadline && (last = t.screen()).find("EXIT=") == std::string::npos) usleep(100000);
  kill(p.pid, SIGTERM);
  wait_jvm(p);
  EXPECT_NE(last.find("EXIT=0"), std::string::npos) << last;
  EXPECT_NE(last.find("Statistics of " + trace), std::string::npos) << last;
  // The window holds about 2 s of passes at a pause below 2 ms: far fewer
  // than the whole run's.
  size_t at = last.find("time span");
  ASSERT_NE(at, std::string::npos) << last;
  double span = atof(last.c_str() + last.find_first_of("0123456789", at));
  EXPECT_GE(span, 1.5) << last;
  EXPECT_LE(span, 2.1) << last;
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
}

// The reader under --follow, on a real trace written out in pieces: a chunk
// cut by the end of the file is waited for, not called damage, and read
// once whole; one left cut when following stops is reported as a partial
// result; real damage stops the reading.
TEST(Follow, ChunkStillBeingWrittenIsWaitedFor) {
  std::string wd = fresh_dir("follow-pieces");
  std::string trace = wd + "/samplingOutput.txt";
  JvmResult r = run_jvm(live_run(wd, {"quiet", trace, "2300"}, 1, true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = read_file(trace);
  Decoded d;
  ASSERT_TRUE(decode(trace, false, &d));
  ASSERT_GE(d.chunks.size(), 3u);
  const size_t c0 = 4 + d.chunks[0].length, c1 = 4 + d.chunks[1].length;
  auto passes_in = [](const std::string &text) {  // sample records
    size_t n = text.compare(0, 2, "#\t") == 0;
    for (size_t at = 0; (at = text.find("\n#\t", at)) != std::string::npos; at += 3) ++n;
    return n;
  };
  const size_t p0 = passes_in(d.chunks[0].text), p1 = passes_in(d.chunks[1].text);
  ASSERT_GT(p0, 0u);
  ASSERT_GT(p1, 0u);
  struct Step {
    size_t file_bytes;  // of the real trace, written so far
    int read;           // follow_read's result
    size_t passes;      // counted so far
  };
  const Step steps[] = {
      {c0 + 3, 1, p0},           // the next length prefix cut
      {c0 + 4 + 20, 0, p0},      // the next block cut
      {c0 + c1 - 1, 0, p0},      // one byte short
      {c0 + c1, 1, p0 + p1},     // whole
      {c0 + c1, 0, p0 + p1},     // nothing new
      {c0 + c1 + 2, 0, p0 + p1}  // cut again, and left so
  };
  std::string path = wd + "/growing.txt";
  FILE *out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  setvbuf(out, nullptr, _IONBF, 0);
  sptrace::profile_request rq;
  rq.state_mask = ~0u;
  sptrace::profile p;
  std::string error;
  size_t written = 0;
  sptrace::profile_follower *f = nullptr;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.file_bytes);
    ASSERT_EQ(fwrite(bytes.data() + written, 1, st.file_bytes - written, out), st.file_bytes - written);
    written = st.file_bytes;
    if (!f) f = sptrace::follow_open(path.c_str(), rq, p, nullptr, error);
    ASSERT_NE(f, nullptr) << error;
    EXPECT_EQ(sptrace::follow_read(*f), st.read);
    EXPECT_EQ(p.passes, st.passes);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sptrace::follow_close(f), sptrace::kExitPartial);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ends inside chunk 2"), std::string::npos);
  fclose(out);

  // A length prefix above the largest chunk is damage, whole or not.
  std::string damaged = bytes.substr(0, c0) + std::string("\x7f\xff\xff\xff", 4);
  FILE *g = fopen(path.c_str(), "wb");
  ASSERT_EQ(fwrite(damaged.data(), 1, damaged.size(), g), damaged.size());
  fclose(g);
  sptrace::profile q;
  f = sptrace::follow_open(path.c_str(), rq, q, nullptr, error);
  ASSERT_NE(f, nullptr) << error;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sptrace::follow_read(*f), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("damaged chunk 1"), std::string::npos);
  EXPECT_EQ(q.passes, p0);
  EXPECT_EQ(sptrace::follow_close(f), sptrace::kExitPartial);
}

// sptrace attach: one command loads the agent into a running JVM (jcmd of
// the JVM's own JDK), names the trace file as the tracker makes it (here
// relative to the JVM's working directory), and sees the first chunk land;
// a second call finds the agent loaded and loads nothing.
TEST(Attach, SptraceAttachInOneCommand) {
  std::string wd = fresh_dir("sptrace-attach");
  JvmRun run = live_run(wd, {"quiet", "/dev/null", "8000"}, 1, false);
  run.jvm_args = {"-Dzor.profiler.flushSeconds=1"};
  if (jdk_feature() >= 21) run.jvm_args.push_back("-XX:+EnableDynamicAgentLoading");
  JvmProcess p = start_jvm(run);
  ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
  const std::string trace = wd + "/" + std::to_string(p.pid) + "-samplingOutput.txt";
  Cmd first = run_cmd({SP_SPTRACE, "attach", std::to_string(p.pid), "--seconds", "10"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("\ntrace: " + trace + "\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("first chunk after "), std::string::npos) << first.out;
  EXPECT_GE(whole_chunks(trace), 1u);
  Cmd second = run_cmd({SP_SPTRACE, "attach", std::to_string(p.pid)});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("already loaded"), std::string::npos) << second.out;
  kill(p.pid, SIGTERM);
  JvmResult r = wait_jvm(p);
  EXPECT_EQ(r.exit_code, 143);
  EXPECT_EQ(r.err, "") << "the second call loaded the agent again";
  Decoded d;
  ASSERT_TRUE(decode(trace, false, &d));
  EXPECT_GE(complete_passes(d.trace), 20u);
}

// What sptrace attach says when it cannot help: a JVM without the tracker on
// its class paths (warned before loading; no trace file: exit 1), a process
// that is no JVM (never signalled: jcmd's SIGQUIT would end it; exit 2), and
// a process id that is no process.
TEST(Attach, SptraceAttachExplainsWhatIsMissing) {
  std::string wd = fresh_dir("sptrace-attach-missing");
  JvmRun run = live_run(wd, {"quiet", "/dev/null", "8000"}, 1, false);
  run.classpath = targets_jar();  // no tracker jar
  JvmProcess p = start_jvm(run);
  ASSERT_TRUE(wait_for_line(p, "ready", 30000)) << jvm_stdout(p);
  Cmd c = run_cmd({SP_SPTRACE, "attach", std::to_string(p.pid), "--seconds", "1"});
  EXPECT_EQ(c.status, 1) << c.out;
  EXPECT_NE(c.out.find("is on neither the class path nor the boot class path"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("-Xbootclasspath/a:"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("no trace file after 1 s"), std::string::npos) << c.out;
  kill(p.pid, SIGTERM);
  wait_jvm(p);

  pid_t sleeper = fork();
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  usleep(100000);
  Cmd other = run_cmd({SP_SPTRACE, "attach", std::to_string(sleeper)});
  EXPECT_EQ(other.status, 2) << other.out;
  EXPECT_NE(other.out.find("is not a JVM"), std::string::npos) << other.out;
  EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the process that is no JVM was ended";
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);

  Cmd none = run_cmd({SP_SPTRACE, "attach", "999999999"});
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_NE(none.out.find("no process 999999999"), std::string::npos) << none.out;
}

// sptrace episodes on a real trace whose program runs three episodes in
// turn: one row each, passes that add up to the trace's, samples per state
// class that add up to each episode's thread records with frames, the running method on
// top, and --limit and the filters applied.
TEST(Episodes, OneRowPerEpisodeWithItsClassesAndMethods) {
  std::string wd = fresh_dir("episodes");
  std::string trace = wd + "/samplingOutput.txt";
  JvmResult r = run_jvm(live_run(wd, {"steady", "2500"}, 5, true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Decoded d;
  ASSERT_TRUE(decode(trace, false, &d));
  std::map<std::string, std::pair<size_t, size_t>> want;  // name: passes, thread records
  for (const Pass &ps : d.trace.passes) {
    want[ps.trackerName].first++;
    // Threads without frame records are in no view.
    want[ps.trackerName].second +=
        size_t(std::count_if(ps.samples.begin(), ps.samples.end(), [](auto &t) { return !t.frames.empty(); }));
  }
  Cmd c = run_cmd({SP_SPTRACE, "episodes", trace});
  ASSERT_EQ(c.status, 0) << c.out;
  std::map<std::string, std::pair<size_t, size_t>> got;
  std::istringstream in(c.out);
  size_t rows = 0;
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::vector<std::string> w;
    for (std::string x; ls >> x;) w.push_back(x);
    // passes, from, to, seven classes, id, name, methods...
    if (w.size() < 13 || w[0].find_first_not_of("0123456789") != std::string::npos) continue;
    ++rows;
    size_t sum = 0;
    for (int k = 3; k < 10; ++k) sum += std::stoul(w[size_t(k)]);
    std::string name = w[11] == "(none)" ? "" : w[11];
    got[name] = {std::stoul(w[0]), sum};
    if (name.compare(0, 5, "step-") == 0) {
      EXPECT_EQ(w[12], "zor/livetest/LiveTarget.liveMarker") << l;
    }
  }
  EXPECT_EQ(got, want) << c.out;
  EXPECT_GE(rows, 3u);
  Cmd limited = run_cmd({SP_SPTRACE, "episodes", trace, "--limit", "2"});
  EXPECT_NE(limited.out.find("... " + std::to_string(rows - 2) + " more"), std::string::npos) << limited.out;
  Cmd one = run_cmd({SP_SPTRACE, "episodes", trace, "--episode-name", "^step-1$"});
  EXPECT_NE(one.out.find(" step-1 "), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find(" step-0 "), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("1 episodes in " + std::to_string(want["step-1"].first) + " passes"), std::string::npos)
      << one.out;
}

// top --follow --window over a finished trace (not a terminal: only the last
// table is printed): it counts what the same trace gives with --from at the
// window's start, the newest pass's time less the window.
TEST(Follow, TopWindowCountsTheLastSeconds) {
  std::string wd = fresh_dir("follow-window");
  std::string trace = wd + "/samplingOutput.txt";
  JvmResult r = run_jvm(live_run(wd, {"steady", "2500"}, 1, true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Decoded d;
  ASSERT_TRUE(decode(trace, false, &d));
  ASSERT_GE(d.trace.passes.size(), 100u);
  const int64_t newest = d.trace.passes.back().time - d.trace.passes.front().time;
  char from[64];
  snprintf(from, sizeof from, "%.9f", double(newest - kSecond) / 1e9);
  Cmd follow = run_cmd({SP_SPTRACE, "top", "--follow", "--window", "1", "--idle", "1", trace, "--limit", "3"});
  ASSERT_EQ(follow.status, 0) << follow.out;
  Cmd ranged = run_cmd({SP_SPTRACE, "top", "--from", from, trace, "--limit", "3"});
  ASSERT_EQ(ranged.status, 0) << ranged.out;
  auto counts = [](const std::string &out) {
    size_t at = out.find(" samples in ");
    size_t line = out.rfind('\n', at);
    return out.substr(line + 1, out.find(" passes", at) - line - 1);
  };
  EXPECT_EQ(counts(follow.out), counts(ranged.out)) << follow.out << ranged.out;
  EXPECT_NE(follow.out.find("the last 1.0 s up to"), std::string::npos) << follow.out;
  EXPECT_EQ(follow.out.find("\x1b"), std::string::npos) << "escape sequences off a terminal";
}
