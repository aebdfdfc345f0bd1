// virtual_threads.h - virtual threads in traces.
//
// No record marks a thread as virtual. The agent writes the virtual threads
// mounted on carriers as further thread records of a pass; their stacks end,
// outermost, in the entry of a virtual thread's continuation, which is how the
// views recognise them:
//   JDK 21 and 25   jdk/internal/vm/Continuation.enter (below it enter0, the
//                   continuation's task, java/lang/VirtualThread.run)
//   the VM's own    jdk/internal/vm/Continuation.enterSpecial, and
//                   java/lang/VirtualThread.run, should a VM hide the frames
//                   below them
// A stack cut by stackDepth (more frames than written) does not end in the
// entry and is not recognised. A virtual thread has an empty name unless the
// program gave it one; the views show an unnamed one as "[virtual #ID]".
//
// The carrier a virtual thread runs on is written as a thread of its own,
// reported waiting, with jdk/internal/vm/Continuation.run innermost: its
// state class is waiting (state_class.h), so the CPU views leave it out and
// show the virtual thread's own record instead; the wall-clock views
// (--state all) show both, the carrier's time under Continuation.run.
#ifndef SPTRACE_VIRTUAL_THREADS_H
#define SPTRACE_VIRTUAL_THREADS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace sptrace {

// Whether a frame, as display text ("java/lang/VirtualThread.run", dots or
// slashes), is the outermost frame of a virtual thread's stack.
bool is_virtual_thread_entry(std::string_view frame_text);

// The name views show for an unnamed virtual thread: "[virtual #ID]".
std::string virtual_thread_name(int64_t id);

// The root under which --per-thread --group-virtual puts every virtual thread.
inline constexpr std::string_view kVirtualThreadsRoot = "[virtual threads]";

}  // namespace sptrace

#endif
