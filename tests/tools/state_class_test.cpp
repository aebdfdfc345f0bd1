// State classes of thread records and the --state lists.
#include <gtest/gtest.h>

#include <string>

#include "agent_thread.h"
#include "sample_filter.h"
#include "state_class.h"

namespace {

using namespace sptrace;

// Precedence shows where state and innermost frame disagree. With 0x5 or 0x400005 a listed idle
// frame wins over running and native, while 0x191 with the same EPoll.wait frame stays waiting.
TEST(StateClass, EachRecordGetsOneClassByPrecedence) {
  struct row {
    uint32_t state;
    const char *innermost;
    thread_class want;
  };
  const std::vector<row> rows = {
      {0x5, "app/Main.work", tc_running},
      {0x400005, "java/util/zip/Deflater.deflateBytesBytes", tc_native},  // not in the table: stays native
      {0x400005, "java/io/FileInputStream.readBytes", tc_idle},
      {0x400005, "sun/nio/ch/EPoll.wait", tc_idle},
      {0x5, "sun/nio/ch/EPoll.wait", tc_idle},  // seen while it enters the native method
      {0x5, "java/lang/ref/Reference.waitForReferencePendingList", tc_idle},
      {0x400005, "sun/nio/ch/Net.accept", tc_idle},
      {0x400005, "sun/nio/ch/SocketDispatcher.read0", tc_idle},
      {0x400005, "sun/nio/ch/FileDispatcherImpl.read0", tc_idle},
      {0x5, "", tc_running},  // frameless
      {0x401, "app/Lock.enter", tc_blocked},
      {0x191, "sun/nio/ch/EPoll.wait", tc_waiting},  // idle only when runnable
      {0x291, "jdk/internal/misc/Unsafe.park", tc_waiting},
      {0xC1, "java/lang/Thread.sleep", tc_sleeping},
      {0xE1, "java/lang/Thread.sleepNanos0", tc_sleeping},
      {0x2, "", tc_other},
      {0x0, "", tc_other},
  };
  idle_frames idle;
  for (const row &r : rows) {
    // The state prints in decimal here, so a failure on 0x400005 shows up as 4194309.
    SCOPED_TRACE(std::to_string(r.state) + " " + r.innermost);
    // Comparing names makes a failure print words instead of enum numbers, and the std::string on
    // one side forces a comparison by content, not by pointer.
    EXPECT_EQ(thread_class_name(classify_thread(r.state, r.innermost, idle)), std::string(thread_class_name(r.want)));
  }
}

TEST(StateClass, IdleFramePatternsExtendTheTable) {
  idle_frames idle;
  // This must run before the pattern is added below: it shows that the built-in table alone leaves
  // this frame native.
  EXPECT_EQ(classify_thread(0x400005, "org/example/Native.waitForEvent", idle), tc_native);
  // The pattern has no anchors and is expected to match in the middle of
  // org/example/Native.waitForEvent, so extra patterns are searched for, not matched against the
  // whole name.
  idle.extra.emplace_back("Native\\.waitFor");
  EXPECT_EQ(classify_thread(0x400005, "org/example/Native.waitForEvent", idle), tc_idle);
  EXPECT_EQ(classify_thread(0x400005, "org/example/Native.run", idle), tc_native);
  EXPECT_EQ(classify_thread(0x5, "sun/nio/ch/EPoll.wait", idle), tc_idle);  // the table still holds
}

TEST(StateClass, ListsTakeClassesRunnableAndAll) {
  struct row {
    const char *text;
    bool ok;
    unsigned mask;
    const char *words;
  };
  // The six-word list names neither running nor native yet must equal kClassesAll, so runnable has
  // to supply both. An empty list and a trailing comma are errors, not empty selections.
  const std::vector<row> rows = {
      {"runnable", true, kClassesRunnable, "runnable"},
      {"running", true, class_bit(tc_running), "running"},
      {"idle,native", true, class_bit(tc_idle) | class_bit(tc_native), "idle,native"},
      {"runnable,blocked", true, kClassesRunnable | class_bit(tc_blocked), "runnable,blocked"},
      {"all", true, kClassesAll, "all"},
      {"idle,runnable,blocked,waiting,sleeping,other", true, kClassesAll, "all"},
      {"bogus", false, 0, ""},
      {"runnable,", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    unsigned mask = 0;
    std::string err;
    EXPECT_EQ(parse_class_list(r.text, mask, err), r.ok);
    if (!r.ok) {
      // rfind with position 0 can only match at the start, so this is a prefix test; the rest of
      // the message may change freely.
      EXPECT_EQ(err.rfind("takes idle, running, native", 0), 0u) << err;
      // A failed parse promises nothing about mask here, so the mask and words of the failing rows
      // are just fillers.
      continue;
    }
    EXPECT_EQ(mask, r.mask);
    // The words come from the mask, not from the input text, which is why the six-word list reads
    // back as "all".
    EXPECT_EQ(describe_class_mask(mask), r.words);
  }
}

}  // namespace

namespace {

using namespace sptrace;

TEST(SampleFilter, FramePatternsKeepDropAndHide) {
  frame_patterns fp;
  fp.include.emplace_back("^app/");
  fp.exclude.emplace_back("Lock\\.enter$");
  fp.hide.emplace_back("^java/lang/reflect/|^jdk/internal/reflect/");
  const std::vector<std::string> texts = {"app/Main.work", "app/Lock.enter", "java/lang/reflect/Method.invoke",
                                          "java/lang/Thread.run", "sun/nio/ch/EPoll.wait"};
  std::vector<uint8_t> f;
  // Flags are worked out once per frame text; the stacks below only refer to them by index, so the
  // order of texts matters.
  for (const std::string &t : texts) f.push_back(fp.flags_of(t));
  EXPECT_EQ(f[0], ff_include);
  // Flags combine: app/Lock.enter matches both the include and the exclude pattern, and keep_stack
  // has to settle the conflict.
  EXPECT_EQ(f[1], ff_include | ff_exclude);
  EXPECT_EQ(f[2], ff_hide);
  EXPECT_EQ(f[3], 0);
  // No pattern above matches this frame; its idle flag comes without any being given.
  EXPECT_EQ(f[4], ff_idle);
  struct row {
    std::vector<int> frames;  // indexes into texts, innermost first
    // any_include separates "no frame matched" from "no include pattern exists": frames {4, 3}
    // carry the same flags in both cases, but are dropped in the first and kept in the second.
    bool any_include, keep;
  };
  const std::vector<row> rows = {
      {{0, 3}, true, true},                          // has an app frame
      {{4, 3}, true, false},                         // no app frame
      {{4, 3}, false, true},                         // no include pattern given
      {{0, 1, 3}, true, false},                      // an excluded frame anywhere drops it
      {{2}, false, false},                           // nothing left to draw once hidden
      {{2, 0}, true, true},     {{}, false, false},  // frameless
  };
  for (const row &r : rows) {
    std::vector<uint8_t> fl;
    for (int i : r.frames) fl.push_back(f[size_t(i)]);
    // For the frameless row data() may be null, so the count of 0 has to decide.
    EXPECT_EQ(keep_stack(fl.data(), fl.size(), r.any_include), r.keep) << testing::PrintToString(r.frames);
  }
  // The state is the same in both calls; only the idle flag moves the result from native to idle,
  // in line with what classify_thread gives for the frame text.
  EXPECT_EQ(sample_class(0x400005, f[4]), tc_idle);
  EXPECT_EQ(sample_class(0x400005, 0), tc_native);
}

TEST(SampleFilter, ThreadPatternsIncludeAndExclude) {
  thread_patterns tp;
  EXPECT_TRUE(tp.keep("anything"));
  tp.include.emplace_back("worker");
  tp.exclude.emplace_back("^Reference Handler$|-2$");
  EXPECT_TRUE(tp.keep("worker-1"));
  // The name matches both lists, through "worker" and through "-2$", and exclude wins.
  EXPECT_FALSE(tp.keep("worker-2"));
  EXPECT_FALSE(tp.keep("main"));
  // With no include pattern, a name is kept unless an exclude pattern matches it.
  thread_patterns only_exclude;
  only_exclude.exclude.emplace_back("^Reference Handler$");
  EXPECT_FALSE(only_exclude.keep("Reference Handler"));
  // The closing $ in the pattern keeps this longer name from being excluded.
  EXPECT_TRUE(only_exclude.keep("Reference Handler 2"));
}

// A candidate needs three things at once: a runnable state, no frames, and a name made of
// "Thread-" followed by digits only. Each EXPECT_FALSE below breaks just one of them.
TEST(AgentThread, TheFramelessRunnableThreadNOfTheFirstPass) {
  EXPECT_TRUE(agent_thread_candidate(0x5, "Thread-0", 0));
  EXPECT_TRUE(agent_thread_candidate(0x400005, "Thread-12", 0));
  EXPECT_FALSE(agent_thread_candidate(0x5, "Thread-0", 1));
  EXPECT_FALSE(agent_thread_candidate(0x191, "Thread-0", 0));
  EXPECT_FALSE(agent_thread_candidate(0x5, "Signal Dispatcher", 0));
  EXPECT_FALSE(agent_thread_candidate(0x5, "Thread-", 0));
  EXPECT_FALSE(agent_thread_candidate(0x5, "Thread-0x", 0));

  // Candidates are gathered in the first pass, then later sightings can rule them out. Thread 23
  // stays frameless and remains the agent, while thread 30 shows 3 frames later and drops out.
  agent_thread_finder f;
  f.first_pass_thread(0x5, "Thread-0", 23, 0);  // the agent
  f.first_pass_thread(0x5, "Thread-1", 30, 0);  // frameless now, frames later
  f.first_pass_thread(0x5, "Thread-2", 31, 4);  // has frames
  f.first_pass_thread(0x5, "Notification Thread", 24, 0);
  f.later_thread(23, 0);
  f.later_thread(30, 3);
  // later_thread gets no name or state, only an id and a frame count, so it must not make a new
  // candidate out of an id the first pass never saw.
  f.later_thread(40, 0);  // a Thread-N that came later
  EXPECT_TRUE(f.is_agent(23));
  EXPECT_FALSE(f.is_agent(30));
  EXPECT_FALSE(f.is_agent(31));
  EXPECT_FALSE(f.is_agent(24));
  EXPECT_FALSE(f.is_agent(40));
}

}  // namespace
