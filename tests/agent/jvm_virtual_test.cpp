// Virtual threads in a real JVM: on JDK 25 the passes hold the stacks of the
// virtual threads mounted on carriers; on JDK 17 a pass holds the platform
// threads only.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "jvm_harness.h"
#include "trace_decode.h"

using namespace sptest;

namespace {

std::string virtual_targets_jar() { return SP_VIRTUAL_TARGETS_JAR; }

// JDK 21 and later: the release file of the JDK under test names its version.
bool jdk_has_virtual_threads() {
  std::string release = read_file(java_home() + "/release");
  size_t at = release.find("JAVA_VERSION=\"");
  return at != std::string::npos && std::stoi(release.substr(at + 14)) >= 21;
}

constexpr uint32_t kRunnable = 0x4;
constexpr uint32_t kInNative = 0x400000;

std::vector<std::string> props(const std::string &dir, int ratio) {
  return {"-Dzor.profiler.stackDepth=128", "-Dzor.profiler.samplingRatio=" + std::to_string(ratio),
          "-Dzor.profiler.outputTraceDirectory=" + dir + "/", "-Dzor.profiler.outputNuboTrace=0123456789"};
}

// Runs the program, checks a clean exit without JNI warnings, and parses its
// trace; every complete pass has as many thread records as it announces and
// no thread twice.
testing::AssertionResult run_and_parse(JvmRun run, Trace *trace) {
  JvmResult r = run_jvm(run);
  if (r.exit_code != 0 || r.values["done"] != "true")
    return testing::AssertionFailure() << "exit " << r.exit_code << "\n" << r.out << r.err;
  auto bad = unexpected_output(r, {});
  if (!bad.empty()) return testing::AssertionFailure() << "unexpected output: " << bad.front();
  std::vector<Chunk> chunks;
  std::string err = decode_trace_file(run.workdir + "/samplingOutput.txt", &chunks);
  if (!err.empty()) return testing::AssertionFailure() << err;
  std::string text;
  for (auto &c : chunks) text += c.text;
  err = parse_trace(text, true, trace);
  if (!err.empty()) return testing::AssertionFailure() << err;
  for (const Pass &p : trace->passes) {
    if (!p.complete) continue;
    if (int32_t(p.samples.size()) != p.threads)
      return testing::AssertionFailure() << "numberOfThreads " << p.threads << ", records " << p.samples.size();
    std::set<int64_t> ids;
    for (auto &s : p.samples)
      if (!ids.insert(s.id).second) return testing::AssertionFailure() << "thread " << s.id << " twice in a pass";
  }
  return testing::AssertionSuccess();
}

bool innermost_is(const ThreadSample &s, const char *method) {
  return !s.frames.empty() && s.frames.front().first == method;
}

// A virtual thread's stack ends (outermost) in the continuation's entry.
bool is_virtual(const ThreadSample &s) {
  return !s.frames.empty() && s.frames.back().second == "Ljdk/internal/vm/Continuation;" &&
         s.frames.back().first == "enter" && s.frames.size() == size_t(s.stackSize);
}

JvmRun virtual_run(const std::string &name, const std::string &mode) {
  JvmRun run;
  run.workdir = fresh_dir(name);
  run.classpath = virtual_targets_jar() + ":" + tracker_jar();
  run.main_class = "zor.agenttest.VirtualThreads";
  run.jvm_args = props(run.workdir, 20000);
  run.args = {mode, "3000"};
  return run;
}

}  // namespace

// Four CPU-bound virtual threads and one platform thread for 3 s: while the
// platform thread spins, a pass shows about one spinning virtual thread per
// busy carrier (four), each a thread record of its own with its own id.
TEST(Virtual, CpuBoundVirtualThreadsOnePerBusyCarrier) {
  if (!jdk_has_virtual_threads()) GTEST_SKIP() << "no virtual threads in " << java_home();
  Trace t;
  ASSERT_TRUE(run_and_parse(virtual_run("vt-mixed", "mixed"), &t));
  size_t passes = 0, spinning = 0, carriers_in_continuation = 0, passes_with_four = 0;
  for (const Pass &p : t.passes) {
    if (!p.complete) continue;
    bool platform_busy = std::any_of(p.samples.begin(), p.samples.end(), [](auto &s) {
      return s.name == "platform-spin" && innermost_is(s, "platformSpin");
    });
    if (!platform_busy) continue;
    ++passes;
    size_t here = 0;
    for (auto &s : p.samples) {
      if (innermost_is(s, "virtualSpin")) {
        EXPECT_TRUE(is_virtual(s)) << "virtualSpin on a thread not ending in Continuation.enter: " << s.name;
        EXPECT_EQ(s.stateHex & (kRunnable | kInNative), kRunnable);
        ++here;
      }
      if (s.name.compare(0, 15, "ForkJoinPool-1-") == 0 && innermost_is(s, "run") &&
          s.frames.front().second == "Ljdk/internal/vm/Continuation;")
        ++carriers_in_continuation;
    }
    EXPECT_LE(here, 4u);
    spinning += here;
    passes_with_four += here == 4;
  }
  ASSERT_GE(passes, 50u);
  double per_pass = double(spinning) / double(passes);
  EXPECT_GE(per_pass, 3.5) << spinning << " virtual-thread stacks in " << passes << " passes";
  EXPECT_GE(passes_with_four * 10, passes * 8);
  // Each sampled virtual thread ran on a carrier that the same pass shows
  // inside Continuation.run.
  EXPECT_GE(carriers_in_continuation + passes, spinning);
}

// The work runs only in virtual threads: the runnable samples show it, not
// only the VM's own waits (the Reference Handler and the unblocker).
TEST(Virtual, WorkOnlyInVirtualThreadsIsSeen) {
  if (!jdk_has_virtual_threads()) GTEST_SKIP() << "no virtual threads in " << java_home();
  Trace t;
  ASSERT_TRUE(run_and_parse(virtual_run("vt-only", "only"), &t));
  size_t runnable = 0, work = 0;
  for (const Pass &p : t.passes) {
    if (!p.complete) continue;
    for (auto &s : p.samples) {
      if ((s.stateHex & (kRunnable | kInNative)) != kRunnable || s.frames.empty()) continue;
      ++runnable;
      work += innermost_is(s, "virtualSpin");
    }
  }
  ASSERT_GE(runnable, 100u);
  EXPECT_GE(work * 2, runnable) << work << " of " << runnable << " runnable samples in virtualSpin";
}

// A JVM without virtual threads: every thread record of a pass is a platform
// thread the VM listed, named, once.
TEST(Virtual, PlatformThreadsOnlyWithoutVirtualThreads) {
  if (jdk_has_virtual_threads()) GTEST_SKIP() << java_home() << " has virtual threads";
  JvmRun run;
  run.workdir = fresh_dir("vt-none");
  run.jvm_args = props(run.workdir, 2000);
  run.args = {"idle", "700"};
  JvmResult r = run_jvm(run);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(unexpected_output(r, {}).empty()) << r.err;
  std::vector<Chunk> chunks;
  ASSERT_EQ(decode_trace_file(run.workdir + "/samplingOutput.txt", &chunks), "");
  std::string text;
  for (auto &c : chunks) text += c.text;
  Trace t;
  ASSERT_EQ(parse_trace(text, true, &t), "");
  size_t complete = 0;
  for (const Pass &p : t.passes) {
    if (!p.complete) continue;
    ++complete;
    EXPECT_EQ(int32_t(p.samples.size()), p.threads);
    std::set<int64_t> ids;
    for (auto &s : p.samples) {
      EXPECT_FALSE(s.name.empty()) << "unnamed thread " << s.id;
      EXPECT_TRUE(ids.insert(s.id).second) << "thread " << s.id << " twice";
      EXPECT_FALSE(is_virtual(s));
    }
  }
  EXPECT_GE(complete, 5u);
}
