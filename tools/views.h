// views.h - options, filters and the commands of sptrace.
#ifndef SPTRACE_VIEWS_H
#define SPTRACE_VIEWS_H

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trace_reader.h"

namespace sptrace {

// Exit statuses of sptrace.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFaults = 1;      // check found faults
inline constexpr int kExitUnreadable = 2;  // no file, or not one whole chunk
inline constexpr int kExitPartial = 3;     // damaged file: result from the chunks before the damage
inline constexpr int kExitUsage = 64;

// Thread-state classes of the filter, from the JVMTI state bits of a thread record.
enum state_class : unsigned {
  st_runnable = 1,   // JVMTI_THREAD_STATE_RUNNABLE 0x4 (in native code or not)
  st_native = 2,     // JVMTI_THREAD_STATE_IN_NATIVE 0x400000
  st_blocked = 4,    // JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER 0x400
  st_waiting = 8,    // JVMTI_THREAD_STATE_WAITING 0x80 without SLEEPING
  st_sleeping = 16,  // JVMTI_THREAD_STATE_SLEEPING 0x40
  st_all = 0x80000000u,
};
unsigned state_classes_of(uint32_t jvmti_state);

struct options {
  std::string command;
  std::string file;
  std::string output;  // flame: -o
  // filters
  std::string thread_text;
  std::optional<std::regex> thread_re;
  unsigned state_mask = 0;  // 0: the command's default
  std::string state_text;
  bool episode_id_set = false;
  int64_t episode_id = 0;
  std::string episode_name_text;
  std::optional<std::regex> episode_re;
  bool from_set = false, to_set = false;
  double from = 0, to = 0;  // seconds since the first sample
  int instrumented = 0;     // 0 any, 1 only, -1 exclude
  // view options
  bool per_thread = false;
  bool dotted = false;
  size_t limit = 20;  // top: rows per table
};

// The filter settings in words, for titles: "state runnable, thread ~worker".
std::string describe_filters(const options &o);

// Hash of names looked up by string_view without making a string.
struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using match_cache = std::unordered_map<std::string, bool, name_hash, std::equal_to<>>;

// Decides per pass and per thread; caches regex results per distinct name.
struct trace_filter {
  const options *opt = nullptr;
  bool have_first = false;
  int64_t first_time = 0;
  match_cache thread_cache;
  match_cache episode_cache;
  bool pass(const sample_fields &s);
  bool thread(const thread_fields &t);
  bool instrumented(bool flag) const { return opt->instrumented == 0 || (opt->instrumented > 0) == flag; }
};

// Finishes a command by the state of its reader: prints the damage (if any) on
// standard error and returns the exit status.
int finish_reader(const trace_reader &r, int walk_status);

int run_cat(const options &o);
int run_check(const options &o);
int run_stats(const options &o);
int run_collapse(const options &o);
int run_top(const options &o);
int run_flame(const options &o);

// Text helpers.
// Appends s as the body of a JSON string (no quotes): pure ASCII, with every
// character outside printable ASCII and each of < > & ' " \ as a \u escape, so
// that the text is safe inside an HTML <script> element as well. Names are the
// VM's modified UTF-8; bytes that are not are shown as U+FFFD.
void append_json_string(std::string &out, std::string_view s);
// Shows control bytes of s as \t, \n, \xNN for a terminal.
std::string printable(std::string_view s);

}  // namespace sptrace

#endif
