// state_class.h - the one state class of each thread record.
//
// Every thread record gets exactly one class, the first that applies:
//   idle      the VM reports it runnable, but its innermost frame is a known
//             wait (kIdleFrames, or a --idle-frame pattern): an I/O wait in a
//             native method, or one of the VM's own waits reported runnable
//   running   runnable (JVMTI 0x4), not in native code
//   native    runnable and in native code (0x400000)
//   blocked   blocked on monitor entry (0x400)
//   waiting   waiting (0x80) and not sleeping: Object.wait, park, join
//   sleeping  sleeping (0x40): Thread.sleep
//   other     none of these (new, terminated, or a state without those bits)
// The class is a pure function of the record's state and its innermost frame,
// so records can be classified in any order and on any thread.
#ifndef SPTRACE_STATE_CLASS_H
#define SPTRACE_STATE_CLASS_H

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace sptrace {

enum thread_class : uint8_t { tc_idle, tc_running, tc_native, tc_blocked, tc_waiting, tc_sleeping, tc_other };
inline constexpr int kThreadClasses = 7;

// "idle", "running", "native", "blocked", "waiting", "sleeping", "other".
const char *thread_class_name(thread_class c);
// One line that says what the class holds, for tables and the usage text.
const char *thread_class_meaning(thread_class c);

// Sets of classes, as the --state filter takes them.
inline constexpr unsigned class_bit(thread_class c) { return 1u << unsigned(c); }
inline constexpr unsigned kClassesRunnable = class_bit(tc_running) | class_bit(tc_native);
inline constexpr unsigned kClassesAll = (1u << kThreadClasses) - 1;

// The known waits, each a frame as views show it ("pkg/Class.method").
struct idle_frame_entry {
  const char *frame;
  const char *what;
};
extern const idle_frame_entry kIdleFrames[];
extern const size_t kIdleFrameCount;

// The known waits plus the patterns of --idle-frame (searched in the frame
// text, ECMAScript syntax).
struct idle_frames {
  std::vector<std::regex> extra;
  bool is_idle_frame(std::string_view frame_text) const;
};

// The class of a record from its JVMTI state and whether its innermost
// written frame is a known wait (false for a thread without frame records).
thread_class classify_thread(uint32_t jvmti_state, bool innermost_is_idle_frame);
// The same from the innermost frame's text ("" when the thread has none).
thread_class classify_thread(uint32_t jvmti_state, std::string_view innermost_frame_text, const idle_frames &idle);

// Parses a --state list: class names, "runnable" (running and native) and
// "all", comma-separated. False on anything else, with error "takes ..., not
// 'WORD'" naming the first word it does not know.
bool parse_class_list(std::string_view text, unsigned &mask, std::string &error);
// A set of classes in words, for titles: "runnable", "all", "idle,waiting".
std::string describe_class_mask(unsigned mask);

}  // namespace sptrace

#endif
