// The agent inside a real JVM: each test runs small target programs with
// -Xcheck:jni and -agentpath, decodes the trace file and checks its records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "jvm_harness.h"
#include "trace_decode.h"
#include "trace_limits.h"

using namespace sptest;
namespace fs = std::filesystem;

namespace {

struct Decoded {
  std::vector<Chunk> chunks;
  std::string text;
  Trace trace;
};

std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (auto &x : v) s += x + "\n";
  return s;
}

// Decodes a finished trace file and checks what every trace must satisfy:
// whole chunks, headers only at the start of the first, every chunk but the
// last ending with an end record and the next starting with a sample record,
// the record grammar, and ordered timestamps.
testing::AssertionResult decode_and_check(const std::string &path, Decoded *d) {
  std::string err = decode_trace_file(path, &d->chunks);
  if (!err.empty()) return testing::AssertionFailure() << path << ": " << err;
  if (d->chunks.empty()) return testing::AssertionFailure() << path << ": no chunk (no final flush at unload)";
  for (size_t i = 0; i < d->chunks.size(); ++i) {
    const Chunk &c = d->chunks[i];
    if (c.length > kBlockCapacity || c.text.size() > size_t(kBufferCapacity))
      return testing::AssertionFailure() << "chunk " << i << " too large: " << c.length << " / " << c.text.size();
    bool last = i + 1 == d->chunks.size();
    if (i > 0 && !c.text.empty() && c.text[0] == '$')
      return testing::AssertionFailure() << "chunk " << i << " repeats headers";
    if (!last) {
      size_t p = c.text.rfind('\n', c.text.size() - 2);
      std::string tail = c.text.substr(p == std::string::npos ? 0 : p + 1);
      if (tail.compare(0, 2, "!\t") != 0)
        return testing::AssertionFailure() << "chunk " << i << " does not end with an end record: " << tail;
      const std::string &next = d->chunks[i + 1].text;
      if (!next.empty() && next[0] != '#')
        return testing::AssertionFailure() << "chunk " << i + 1 << " does not start with a sample record";
    }
    d->text += c.text;
  }
  err = parse_trace(d->text, true, &d->trace);
  if (!err.empty()) return testing::AssertionFailure() << path << ": " << err;
  int64_t prev = INT64_MIN;
  for (const Pass &p : d->trace.passes) {
    if (p.time < prev) return testing::AssertionFailure() << "sample time goes back: " << p.time << " < " << prev;
    if (p.complete && p.endTime < p.time) return testing::AssertionFailure() << "end time before sample time";
    if (p.complete && int32_t(p.samples.size()) != p.threads)
      return testing::AssertionFailure() << "numberOfThreads " << p.threads << " but " << p.samples.size()
                                         << " thread records";
    prev = p.complete ? p.endTime : p.time;
  }
  return testing::AssertionSuccess();
}

const ThreadSample *find_thread(const Pass &p, const std::string &name) {
  for (auto &s : p.samples)
    if (s.name == name) return &s;
  return nullptr;
}

size_t complete_passes(const Trace &t) {
  return size_t(std::count_if(t.passes.begin(), t.passes.end(), [](const Pass &p) { return p.complete; }));
}

// Every complete thread sample: min(stackDepth, threadStackSize) frame records
// (lookups do not fail in these programs).
testing::AssertionResult frames_follow_depth(const Trace &t, int32_t depth) {
  for (auto &p : t.passes) {
    if (!p.complete) continue;
    for (auto &s : p.samples) {
      size_t want = size_t(std::max(0, std::min(depth, s.stackSize)));
      if (s.frames.size() != want)
        return testing::AssertionFailure() << "thread '" << s.name << "' stack " << s.stackSize << ": "
                                           << s.frames.size() << " frame records, want " << want;
      for (auto &f : s.frames)
        if (f.second.size() < 3 || (f.second[0] != 'L' && f.second[0] != '[') ||
            (f.second[0] == 'L' && f.second.back() != ';'))
          return testing::AssertionFailure() << "not a class signature: " << f.second;
    }
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> props(int depth, int ratio, const std::string &dir, const char *nubo) {
  std::vector<std::string> v = {"-Dzor.profiler.stackDepth=" + std::to_string(depth),
                                "-Dzor.profiler.samplingRatio=" + std::to_string(ratio),
                                "-Dzor.profiler.outputTraceDirectory=" + dir};
  if (nubo) v.push_back(std::string("-Dzor.profiler.outputNuboTrace=") + nubo);
  return v;
}

#define EXPECT_CLEAN(r, ...)                                           \
  do {                                                                 \
    auto bad_ = unexpected_output((r), {__VA_ARGS__});                 \
    EXPECT_TRUE(bad_.empty()) << "unexpected output:\n" << join(bad_); \
  } while (0)

}  // namespace

TEST(Jvm, RecordsOfKnownStacksLongNamesAndEpisodes) {
  std::string wd = fresh_dir("basic");
  JvmRun run;
  run.workdir = wd;
  run.agent_options = "ignored=yes,anything";  // the option string changes nothing
  run.jvm_args = props(50, 2000, wd + "/", "0123456789");
  run.args = {"basic"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  Decoded d;
  ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
  EXPECT_EQ(d.text.compare(0, 175, kHeaderText), 0);
  EXPECT_EQ(d.text[175], '#');
  ASSERT_GE(complete_passes(d.trace), 20u);
  EXPECT_TRUE(frames_follow_depth(d.trace, 50));

  const std::string main_id = r.values["main-id"];
  const std::string long_name = "long-" + [] {
    std::string s;
    for (int i = 0; i < 1200; ++i) s += "\xc3\xa9";
    return s;
  }();
  bool saw_one = false, saw_two = false, saw_long_episode = false, saw_deep = false, saw_long_thread = false,
       saw_long_method = false, saw_no_frames = false;
  for (const Pass &p : d.trace.passes) {
    if (!p.complete) continue;
    if (p.trackerName == "episode-one") saw_one = std::to_string(p.trackerThreadID) == main_id;
    if (p.trackerName == "episode-two") saw_two = std::to_string(p.trackerThreadID) == main_id;
    if (p.trackerName.size() > 100) {
      // A 3000-byte episode name is cut so the sample record fits in 999 bytes.
      EXPECT_EQ(p.trackerName, std::string(p.trackerName.size(), 'x'));
      saw_long_episode = true;
    }
    const ThreadSample *in = find_thread(p, "instr-deep");
    const ThreadSample *pl = find_thread(p, "plain-deep");
    if (in && pl && in->stackSize > 200 && pl->stackSize > 200) {
      saw_deep = true;
      EXPECT_TRUE(in->flag) << "instrumentation frame below stackDepth must set the flag";
      EXPECT_FALSE(pl->flag);
      EXPECT_EQ(in->frames.size(), 50u);
      bool has_recurse = std::any_of(pl->frames.begin(), pl->frames.end(), [](auto &f) {
        return f.first == "recurse" && f.second == "Lzor/agenttest/Target;";
      });
      EXPECT_TRUE(has_recurse);
    }
    for (auto &s : p.samples) {
      if (s.stackSize == 0) {
        // A thread without Java frames (the agent's own, Signal Dispatcher):
        // its thread record is followed directly by a "false" flag record.
        saw_no_frames = true;
        EXPECT_TRUE(s.frames.empty());
        EXPECT_FALSE(s.flag);
      }
      if (s.name.compare(0, 5, "long-") == 0 && s.name != "long-method") {
        saw_long_thread = true;
        EXPECT_LT(s.name.size(), long_name.size());
        EXPECT_EQ(long_name.compare(0, s.name.size(), s.name), 0) << "cut name is not a prefix";
        EXPECT_EQ((s.name.size() - 5) % 2, 0u) << "cut inside a character";
      }
      for (auto &f : s.frames) {
        if (f.second == "Lzor/agenttest/LongNames;" && f.first.compare(0, 5, "long_") == 0) {
          saw_long_method = true;
          EXPECT_EQ(f.first, std::string("long_") + std::string(f.first.size() - 5, 'm'));
          EXPECT_GT(f.first.size(), 900u);
        }
      }
    }
  }
  EXPECT_TRUE(saw_one);
  EXPECT_TRUE(saw_two);
  EXPECT_TRUE(saw_long_episode);
  EXPECT_TRUE(saw_deep);
  EXPECT_TRUE(saw_long_thread);
  EXPECT_TRUE(saw_long_method);
  EXPECT_TRUE(saw_no_frames);
}

// Names that would forge records if written raw (a thread name spelling out
// a frame, a flag and a thread record; an episode name and a hidden class's
// method name with tabs and line feeds) each come out as one field with
// spaces: every pass parses in the strict grammar with its thread count.
TEST(Jvm, NamesWithTabsAndLineFeedsAreWrittenWithSpaces) {
  std::string wd = fresh_dir("forge");
  JvmRun run;
  run.workdir = wd;
  run.jvm_args = props(32, 2000, wd + "/", "0123456789");
  run.args = {"forge"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  Decoded d;
  ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
  ASSERT_GE(complete_passes(d.trace), 5u);
  const std::string thread_name = "x 1 % forged Levil/Forged; & false @ 1 5h 5 y";
  size_t forged_thread = 0, episode = 0, evil_frames = 0;
  for (const Pass &p : d.trace.passes) {
    if (!p.complete) continue;
    if (p.trackerName == "ep one line 2 ") ++episode;
    for (const ThreadSample &s : p.samples) {
      if (s.name == thread_name) ++forged_thread;
      for (auto &f : s.frames) {
        EXPECT_NE(f.second, "Levil/Forged;") << "a frame record forged by a thread name";
        if (f.first == "evil name x" && f.second.compare(0, 19, "Lzor/agenttest/Evil") == 0) ++evil_frames;
      }
    }
  }
  EXPECT_GE(forged_thread, 5u);
  EXPECT_GE(episode, 3u);
  EXPECT_GE(evil_frames, 5u);
  // No record holds a field beyond its kind's columns.
  EXPECT_EQ(d.text.find("forged\t"), std::string::npos);
  EXPECT_EQ(d.text.find("name\nx"), std::string::npos);
}

// Deep stacks (3000 frames, above the first GetAllStackTraces maximum of
// 2048) on six threads: passes of ~1 MB, far more than the room a pass is
// guaranteed, and many chunks.
TEST(Jvm, DeepStacksManyChunks) {
  std::string wd = fresh_dir("big");
  JvmRun run;
  run.workdir = wd;
  run.jvm_args = props(5000, 1, wd + "/", "0123456789");
  run.args = {"big", wd + "/samplingOutput.txt"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  Decoded d;
  ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
  EXPECT_EQ(r.values["chunks"], "2");
  ASSERT_GE(d.chunks.size(), 3u);
  EXPECT_TRUE(frames_follow_depth(d.trace, 5000));
  size_t deep = 0;
  for (auto &p : d.trace.passes) {
    if (!p.complete) continue;
    for (auto &s : p.samples)
      if (s.name.compare(0, 5, "deep-") == 0 && s.stackSize > 3000) {
        ++deep;
        EXPECT_EQ(s.flag, s.name == "deep-0");
      }
  }
  EXPECT_GT(deep, 30u);
}

TEST(Jvm, PresenceMethod) {
  JvmRun run;
  run.args = {"presence"};
  run.jvm_args = props(8, 20000, "", "0123456789");
  JvmResult with = run_jvm(run);
  ASSERT_EQ(with.exit_code, 0) << with.err;
  EXPECT_EQ(with.values["agent-loaded"], "true");
  EXPECT_CLEAN(with);
  run.with_agent = false;
  JvmResult without = run_jvm(run);
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_EQ(without.values["agent-loaded"], "false");
}

// Settings cases: what the tracker holds, and where the trace must appear.
struct SettingsCase {
  int depth;
  int ratio;
  std::string dir;          // "@" stands for the work directory
  const char *nubo;         // null: the tracker's default
  std::string expect_file;  // relative to the work directory; "@PID" for the pid
  size_t min_passes;
};

void run_settings_case(const std::string &name, SettingsCase c) {
  std::string wd = fresh_dir(name);
  std::string dir = c.dir;
  if (dir.compare(0, 1, "@") == 0) dir = wd + dir.substr(1);
  fs::create_directories(wd + "/sub");
  JvmRun run;
  run.workdir = wd;
  run.jvm_args = props(c.depth, c.ratio, dir, c.nubo);
  run.args = {"idle", "700"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  std::string file = c.expect_file;
  if (file.compare(0, 4, "@PID") == 0) file = r.values["pid"] + file.substr(4);
  std::string path = wd + "/" + file;
  std::vector<std::string> found;
  for (auto &e : fs::recursive_directory_iterator(wd))
    if (e.path().filename().string().find("samplingOutput.txt") != std::string::npos)
      found.push_back(e.path().string());
  ASSERT_EQ(found, std::vector<std::string>{path});
  Decoded d;
  ASSERT_TRUE(decode_and_check(path, &d));
  EXPECT_GE(complete_passes(d.trace), c.min_passes);
  EXPECT_TRUE(frames_follow_depth(d.trace, c.depth));
  bool saw = false;
  for (auto &p : d.trace.passes) {
    const ThreadSample *in = find_thread(p, "instr-deep");
    if (p.complete && in && in->stackSize > 200) {
      saw = true;
      EXPECT_TRUE(in->flag);
    }
  }
  EXPECT_TRUE(saw);
}

TEST(Settings, StackDepthZeroKeepsThreadsAndFlags) {
  run_settings_case("depth0", {0, 2000, "@/", "0123456789", "samplingOutput.txt", 5});
}
TEST(Settings, StackDepthNegative) {
  run_settings_case("depthneg", {-5, 2000, "@/", "0123456789", "samplingOutput.txt", 5});
}
TEST(Settings, SamplingRatioOne) { run_settings_case("ratio1", {16, 1, "@/", "0123456789", "samplingOutput.txt", 30}); }
TEST(Settings, SamplingRatioNegative) {
  run_settings_case("rationeg", {16, -2000, "@/", "0123456789", "samplingOutput.txt", 20});
}
TEST(Settings, SamplingRatioZero) {
  run_settings_case("ratio0", {16, 0, "@/", "0123456789", "samplingOutput.txt", 30});
}
TEST(Settings, NuboOfTenBytes) {
  run_settings_case("nubo10", {16, 5000, "@/sub/", "abcdefghij", "sub/samplingOutput.txt", 3});
}
TEST(Settings, NuboShorterThanTen) { run_settings_case("nuboshort", {16, 5000, "@/", "abc", "samplingOutput.txt", 3}); }
TEST(Settings, NuboLongerThanTen) {
  run_settings_case("nubolong", {16, 5000, "@/", "run7-nubo.trace", "run7-samplingOutput.txt", 3});
}
// The tracker ends a directory that exists with "/"; the agent's path rule
// itself joins without a separator, so a name that is no directory is the
// start of the file's name.
TEST(Settings, DirectoryWithoutSlash) {
  run_settings_case("noslash", {16, 5000, "@/sub", "-x-0123456789", "sub/-x-samplingOutput.txt", 3});
}
TEST(Settings, MissingDirectoryWithoutSlash) {
  run_settings_case("nodir", {16, 5000, "@/nosuch", "-x-0123456789", "nosuch-x-samplingOutput.txt", 3});
}
TEST(Settings, EmptyDirectoryIsWorkingDirectory) {
  run_settings_case("emptydir", {16, 5000, "", "0123456789", "samplingOutput.txt", 3});
}
TEST(Settings, DefaultNuboHoldsPid) {
  run_settings_case("defnubo", {16, 5000, "@/", nullptr, "@PID-samplingOutput.txt", 3});
}

// A tracker that lacks fields and holds null Strings: one ERROR line per
// field, and the defaults (stackDepth 128, file samplingOutput.txt in the
// working directory, threadID -1, empty threadName).
TEST(Jvm, BrokenTrackerFallsBackToDefaults) {
  std::string wd = fresh_dir("broken");
  JvmRun run;
  run.workdir = wd;
  run.classpath = targets_jar() + ":" + broken_tracker_jar();
  run.args = {"idle", "700"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r, "ERROR: ");
  for (const char *field : {"stackDepth", "outputTraceDirectory", "outputNuboTrace", "currentThreadID", "threadName"}) {
    size_t n = 0;
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, 7, "ERROR: ") == 0 && l.find(field) != std::string::npos) ++n;
    EXPECT_EQ(n, 1u) << field << " in:\n" << r.err;
  }
  EXPECT_EQ(r.err.find("samplingRatio"), std::string::npos);
  // flushSeconds is optional: a tracker without it keeps the size rule alone, silently.
  EXPECT_EQ(r.err.find("flushSeconds"), std::string::npos);
  Decoded d;
  ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
  ASSERT_GE(complete_passes(d.trace), 3u);
  EXPECT_TRUE(frames_follow_depth(d.trace, 128));
  bool saw = false;
  for (auto &p : d.trace.passes) {
    EXPECT_EQ(p.trackerThreadID, -1);
    EXPECT_EQ(p.trackerName, "");
    const ThreadSample *in = find_thread(p, "instr-deep");
    if (p.complete && in && in->stackSize > 200) {
      saw = true;
      EXPECT_EQ(in->frames.size(), 128u);
    }
  }
  EXPECT_TRUE(saw);
}

TEST(Jvm, TraceFileThatCannotBeOpenedIsReported) {
  std::string wd = fresh_dir("openfail");
  JvmRun run;
  run.workdir = wd;
  run.jvm_args = props(16, 2000, wd + "/missing-dir/", "0123456789");
  run.args = {"idle", "500"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r, "ERROR: ");
  EXPECT_EQ(r.err, "ERROR: Unable to open the trace file " + wd +
                       "/missing-dir/samplingOutput.txt: No such file or directory\n");
  EXPECT_FALSE(fs::exists(wd + "/missing-dir"));
}

// The tracker class is not on the class path at start and appears later: no
// trace file exists before it, and the first sample comes after it.
TEST(Jvm, TrackerClassLoadableOnlyLater) {
  std::string wd = fresh_dir("late");
  std::string classes = wd + "/late-classes";
  fs::create_directories(classes);
  JvmRun run;
  run.workdir = wd;
  run.classpath = targets_jar() + ":" + classes;
  run.jvm_args = props(16, 1000, wd + "/", "0123456789");
  run.args = {"late-class", tracker_jar(), classes, wd + "/samplingOutput.txt"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  EXPECT_EQ(r.values["file-before"], "false");
  Decoded d;
  ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
  ASSERT_GE(complete_passes(d.trace), 3u);
  int64_t copied = std::stoll(r.values["copied-at"]);
  EXPECT_GT(d.trace.passes.front().time, copied);
}

// No tracker class ever: the agent keeps looking, but sleeps between
// attempts instead of spinning, and writes nothing.
TEST(Jvm, MissingTrackerClassCostsNoCore) {
  std::string wd = fresh_dir("never");
  JvmRun run;
  run.workdir = wd;
  run.classpath = targets_jar();
  run.args = {"never-class", "1500"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  long ticks = std::stol(r.values["cpu-ticks"]);  // 100 per CPU second
  EXPECT_LT(ticks, 40) << "a spinning lookup would take about 150";
  for (auto &e : fs::directory_iterator(wd))
    EXPECT_EQ(e.path().filename().string().find("samplingOutput"), std::string::npos);
}

// An application started with -jar has its own jar as its class path: with
// the tracker on the boot class path the trace is written as usual.
TEST(Jvm, JarApplicationWithTrackerOnBootClassPath) {
  std::string wd = fresh_dir("jar-boot");
  JvmRun run;
  run.workdir = wd;
  run.jar = SP_JAR_APP;
  run.jvm_args = props(16, 2000, wd + "/", "0123456789");
  run.jvm_args.push_back("-Xbootclasspath/a:" + tracker_jar());
  run.args = {"800"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_CLEAN(r);
  Decoded d;
  ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
  ASSERT_GE(complete_passes(d.trace), 5u);
  EXPECT_TRUE(frames_follow_depth(d.trace, 16));
  size_t worker = 0;
  for (const Pass &p : d.trace.passes) {
    const ThreadSample *w = find_thread(p, "jar-worker");
    if (p.complete && w &&
        std::any_of(w->frames.begin(), w->frames.end(), [](auto &f) { return f.second == "Lzor/jartest/JarApp;"; }))
      ++worker;
  }
  EXPECT_GE(worker, 3u);
}

// Without it the tracker is never found: after 10 s the agent says so once,
// with the two ways to add it, and the application runs and exits as usual.
TEST(Jvm, JarApplicationWithoutTrackerIsToldHowToAddIt) {
  std::string wd = fresh_dir("jar-none");
  JvmRun run;
  run.workdir = wd;
  run.jar = SP_JAR_APP;
  run.jvm_args = props(16, 2000, wd + "/", "0123456789");
  run.args = {"11500"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\ndone\n"), std::string::npos) << r.out;
  EXPECT_CLEAN(r, "ERROR: ");
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.compare(0, 7, "ERROR: "), 0) << r.err;
  for (const char *what : {"zor.instrumentation.EpisodeTracker", "no trace is written", "-cp",
                           "-Xbootclasspath/a:", "-jar applications and custom class loaders"})
    EXPECT_NE(r.err.find(what), std::string::npos) << what << " not in: " << r.err;
  for (auto &e : fs::directory_iterator(wd))
    EXPECT_EQ(e.path().filename().string().find("samplingOutput"), std::string::npos);
}

// Exit paths, three runs each: the trace is whole with its final chunk, the
// output is clean, and the exit is not held up by the sampling thread (a
// thread left running in native code delays every exit by about 300 ms).
struct ExitCase {
  const char *how;
  int signal;
  int exit_code;
  std::vector<std::string> allowed_err;
};

// Runs the exit case reps times with the agent, appending exit latencies.
void run_exit_reps(const std::string &name, const ExitCase &c, int first, int reps, std::vector<int64_t> &latencies) {
  for (int rep = first; rep < first + reps; ++rep) {
    std::string wd = fresh_dir(name + std::to_string(rep));
    JvmRun run;
    run.workdir = wd;
    run.jvm_args = props(64, 1, wd + "/", "0123456789");
    run.args = {"exit", c.how};
    run.signal_after_ready = c.signal;
    JvmResult r = run_jvm(run);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    auto bad = unexpected_output(r, c.allowed_err);
    EXPECT_TRUE(bad.empty()) << join(bad);
    Decoded d;
    ASSERT_TRUE(decode_and_check(wd + "/samplingOutput.txt", &d));
    EXPECT_GE(complete_passes(d.trace), 3u);
    int64_t start = c.signal ? r.signal_sent_ns : std::stoll(r.values["exit-at"]);
    latencies.push_back(r.exit_seen_ns - start);
  }
}

// The same exit without the agent, as the anchor.
void run_exit_baseline(const std::string &name, const ExitCase &c, int first, int reps,
                       std::vector<int64_t> &baseline) {
  for (int rep = first; rep < first + reps; ++rep) {
    JvmRun run;
    run.workdir = fresh_dir(name + "-none" + std::to_string(rep));
    run.with_agent = false;
    run.args = {"exit", c.how};
    run.signal_after_ready = c.signal;
    JvmResult r = run_jvm(run);
    ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    int64_t start = c.signal ? r.signal_sent_ns : std::stoll(r.values["exit-at"]);
    baseline.push_back(r.exit_seen_ns - start);
  }
}

int64_t median_of(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_exit_case(const std::string &name, const ExitCase &c) {
  std::vector<int64_t> latencies, baseline;
  run_exit_reps(name, c, 0, 3, latencies);
  if (testing::Test::HasFatalFailure()) return;
  run_exit_baseline(name, c, 0, 2, baseline);
  if (testing::Test::HasFatalFailure()) return;
  // A busy machine can slow any single exit; a sampling thread that holds the
  // exit up adds about 300 ms to most of them. When the medians differ by
  // more than 200 ms, more runs of both decide.
  if (median_of(latencies) - median_of(baseline) >= 200000000) {
    run_exit_reps(name, c, 3, 3, latencies);
    run_exit_baseline(name, c, 2, 2, baseline);
  }
  int64_t delay = median_of(latencies) - median_of(baseline);
  std::cout << "exit latencies (ms): agent";
  for (int64_t l : latencies) std::cout << " " << l / 1000000;
  std::cout << ", no agent";
  for (int64_t l : baseline) std::cout << " " << l / 1000000;
  std::cout << "\n";
  EXPECT_LT(delay, 200000000) << "the agent held the median exit up by " << delay / 1000000 << " ms";
}

const std::vector<std::string> kUncaught = {"Exception in thread \"main\" java.lang.IllegalStateException: boom",
                                            "\tat "};

TEST(Exit, MainReturns) { run_exit_case("exit-return", {"return", 0, 0, {}}); }
TEST(Exit, SystemExit) { run_exit_case("exit-system", {"system", 0, 3, {}}); }
TEST(Exit, SystemExitFromOtherThread) { run_exit_case("exit-thread", {"other-thread", 0, 4, {}}); }
TEST(Exit, RuntimeHalt) { run_exit_case("exit-halt", {"halt", 0, 5, {}}); }
TEST(Exit, UncaughtException) { run_exit_case("exit-uncaught", {"uncaught", 0, 1, kUncaught}); }
TEST(Exit, Sigterm) { run_exit_case("exit-sigterm", {"signal", SIGTERM, 143, {}}); }
TEST(Exit, Sigint) { run_exit_case("exit-sigint", {"signal", SIGINT, 130, {}}); }
