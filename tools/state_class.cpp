// state_class.cpp - state classes and the table of known waits.
#include "state_class.h"

#include <algorithm>

namespace sptrace {

namespace {
// Single bits of the JVMTI thread state word. Several can be set at once, so classify_thread
// depends on the order in which it tests them.
constexpr uint32_t kRunnable = 0x4, kInNative = 0x400000, kBlocked = 0x400, kWaiting = 0x80, kSleeping = 0x40;

// Indexed by thread_class, as is kMeanings, so both must follow the enum's order. These are also
// the words parse_class_list accepts and describe_class_mask prints.
const char *const kNames[kThreadClasses] = {"idle", "running", "native", "blocked", "waiting", "sleeping", "other"};
const char *const kMeanings[kThreadClasses] = {
    "reported runnable, but waiting in a known wait (I/O, the VM's own)",
    "runnable, in Java code",
    "runnable, in a native method",
    "blocked on monitor entry",
    "waiting (Object.wait, park, join)",
    "sleeping (Thread.sleep)",
    "none of these (new, terminated)",
};
}  // namespace

// Frames in which a thread the VM reports runnable is waiting all the same.
// Names are those of JDK 17 and JDK 25 (older JDKs' names where they differ).
const idle_frame_entry kIdleFrames[] = {
    // Selectors: epoll, poll, select and kqueue waits.
    {"sun/nio/ch/EPoll.wait", "epoll wait of a selector (HTTP servers, NIO)"},
    {"sun/nio/ch/EPollArrayWrapper.epollWait", "epoll wait of a selector (JDK 8 to 10)"},
    {"sun/nio/ch/PollSelectorImpl.poll", "poll wait of a selector"},
    {"sun/nio/ch/Net.poll", "poll of one socket (a read or accept with a timeout)"},
    {"sun/nio/ch/Net.pollConnect", "wait for a socket connection to complete"},
    {"sun/nio/ch/KQueue.poll", "kqueue wait of a selector (macOS)"},
    {"sun/nio/ch/WindowsSelectorImpl$SubSelector.poll0", "select wait of a selector (Windows)"},
    // Accepting connections.
    {"sun/nio/ch/Net.accept", "ServerSocket.accept, ServerSocketChannel.accept"},
    {"sun/nio/ch/ServerSocketChannelImpl.accept0", "ServerSocketChannel.accept (JDK 11 and older)"},
    {"java/net/PlainSocketImpl.socketAccept", "ServerSocket.accept (JDK 12 and older)"},
    // Socket and pipe reads.
    {"sun/nio/ch/SocketDispatcher.read0", "socket read; a Pipe read on JDK 25"},
    {"sun/nio/ch/SocketDispatcher.readv0", "socket scattering read"},
    {"java/net/SocketInputStream.socketRead0", "socket read (JDK 12 and older)"},
    {"sun/nio/ch/DatagramChannelImpl.receive0", "datagram receive"},
    {"sun/nio/ch/DatagramDispatcher.read0", "datagram read"},
    {"sun/nio/ch/FileDispatcherImpl.read0", "Pipe read (JDK 17)"},
    {"sun/nio/ch/UnixFileDispatcherImpl.read0", "pipe read through a channel (JDK 21 and later)"},
    {"java/io/FileInputStream.readBytes", "read of a pipe, a terminal or standard input (of a file, too)"},
    // Other waits in native methods.
    {"java/lang/ProcessHandleImpl.waitForProcessExit0", "the process reaper waiting for a child process"},
    {"sun/nio/fs/LinuxWatchService.poll", "a WatchService waiting for file events"},
    // The VM's own waits, reported runnable.
    {"java/lang/ref/Reference.waitForReferencePendingList", "the Reference Handler waiting for the collector"},
    {"java/lang/VirtualThread.takeVirtualThreadListToUnblock", "the virtual-thread unblocker waiting"},
};
// Taken from the array itself, so a row added to the table is searched without further change.
const size_t kIdleFrameCount = sizeof kIdleFrames / sizeof kIdleFrames[0];

// The unsigned cast turns a negative value into a huge one, so a single comparison guards both
// ends of the array.
const char *thread_class_name(thread_class c) { return unsigned(c) < kThreadClasses ? kNames[c] : "other"; }
const char *thread_class_meaning(thread_class c) { return unsigned(c) < kThreadClasses ? kMeanings[c] : ""; }

// Table entries must equal the whole frame text, while the extra patterns may hit anywhere in it.
// Empty text is turned away first, because a pattern such as ".*" would match it and make a thread
// without frames idle.
bool idle_frames::is_idle_frame(std::string_view frame) const {
  if (frame.empty()) return false;
  for (size_t i = 0; i < kIdleFrameCount; i++)
    if (frame == kIdleFrames[i].frame) return true;
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::regex &re) { return std::regex_search(frame.begin(), frame.end(), re); });
}

// Runnable is tested first, and idle before native, because many known waits are native methods:
// 0x400004 is idle with idle_frame set and native without it, while 0x4 alone is running.
// idle_frame has no effect on a thread that is not runnable. A state with none of the tested bits,
// such as 0, is other.
thread_class classify_thread(uint32_t s, bool idle_frame) {
  if (s & kRunnable) {
    if (idle_frame) return tc_idle;
    return (s & kInNative) ? tc_native : tc_running;
  }
  if (s & kBlocked) return tc_blocked;
  if (s & kSleeping) return tc_sleeping;  // the VM sets the waiting bit beside it
  if (s & kWaiting) return tc_waiting;
  return tc_other;
}

// The && skips the table and regex search for threads that are not runnable, where its result
// could not change the class.
thread_class classify_thread(uint32_t s, std::string_view innermost, const idle_frames &idle) {
  return classify_thread(s, (s & kRunnable) && idle.is_idle_frame(innermost));
}

// Words add up in mask, so repeats and overlaps are harmless. On failure mask holds the words read
// before the bad one, so callers should use it only when true is returned. For "idle,blocked" the
// comma is at 4, the first word is "idle", and the next starts at 5.
bool parse_class_list(std::string_view text, unsigned &mask, std::string &error) {
  mask = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view w =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    unsigned bit = 0;
    if (w == "runnable") bit = kClassesRunnable;
    if (w == "all") bit = kClassesAll;
    // Stops as soon as bit is set, so the group words skip the search. Names must match exactly,
    // including case.
    for (int c = 0; c < kThreadClasses && !bit; c++)
      if (w == kNames[c]) bit = class_bit(thread_class(c));
    // An empty word matches no name, so empty text, a doubled comma and a trailing comma all end
    // up here.
    if (!bit) {
      error =
          "takes idle, running, native, blocked, waiting, sleeping, other, runnable (= running,native) or all, "
          "comma-separated, not '" +
          std::string(w) + "'";
      return false;
    }
    mask |= bit;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

// Gives text that parse_class_list reads back to the same mask, except for an empty mask, which
// gives an empty string. Bits outside the known classes are dropped first so that they cannot
// defeat the comparison with "all".
std::string describe_class_mask(unsigned mask) {
  mask &= kClassesAll;
  if (mask == kClassesAll) return "all";
  std::string d;
  auto add = [&](const char *w) {
    if (!d.empty()) d += ',';
    d += w;
  };
  // Needs both running and native; one alone is printed under its own name. Clearing the pair
  // keeps the loop from naming them again, so idle, running and native together give
  // "runnable,idle".
  if ((mask & kClassesRunnable) == kClassesRunnable) {
    add("runnable");
    mask &= ~kClassesRunnable;
  }
  for (int c = 0; c < kThreadClasses; c++)
    if (mask & class_bit(thread_class(c))) add(kNames[c]);
  return d;
}

}  // namespace sptrace
