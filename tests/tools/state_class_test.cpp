// State classes of thread records and the --state lists.
#include <gtest/gtest.h>

#include <string>

#include "state_class.h"

namespace {

using namespace sptrace;

TEST(StateClass, EachRecordGetsOneClassByPrecedence) {
  struct row {
    uint32_t state;
    const char *innermost;
    thread_class want;
  };
  const std::vector<row> rows = {
      {0x5, "app/Main.work", tc_running},
      {0x400005, "java/io/FileInputStream.readBytes", tc_native},  // not in the table: stays native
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
    SCOPED_TRACE(std::to_string(r.state) + " " + r.innermost);
    EXPECT_EQ(thread_class_name(classify_thread(r.state, r.innermost, idle)), std::string(thread_class_name(r.want)));
  }
}

TEST(StateClass, IdleFramePatternsExtendTheTable) {
  idle_frames idle;
  idle.extra.emplace_back("FileInputStream\\.readBytes$");
  EXPECT_EQ(classify_thread(0x400005, "java/io/FileInputStream.readBytes", idle), tc_idle);
  EXPECT_EQ(classify_thread(0x400005, "java/io/FileInputStream.readBytesX", idle), tc_native);
  EXPECT_EQ(classify_thread(0x5, "sun/nio/ch/EPoll.wait", idle), tc_idle);  // the table still holds
}

TEST(StateClass, ListsTakeClassesRunnableAndAll) {
  struct row {
    const char *text;
    bool ok;
    unsigned mask;
    const char *words;
  };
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
      EXPECT_NE(err.find("--state takes"), std::string::npos);
      continue;
    }
    EXPECT_EQ(mask, r.mask);
    EXPECT_EQ(describe_class_mask(mask), r.words);
  }
}

}  // namespace
