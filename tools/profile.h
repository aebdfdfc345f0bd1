// profile.h - what a trace holds, as the views and exports read it: the stacks
// counted by distinct stack, and every kept thread sample with its pass.
//
// The profile builder (profile_builder.cpp) is the only code that reads trace
// records for a view; views and exports read a profile, or take the samples
// one by one through a sample_sink while it is built.
#ifndef SPTRACE_PROFILE_H
#define SPTRACE_PROFILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filter.h"
#include "intern.h"

namespace sptrace {

// What to read and how to count it.
struct profile_request : filter_options {
  std::vector<std::string> files;
  bool per_file = false;       // the trace file name as root frame of each stack (outside the thread's)
  bool per_thread = false;     // the thread name as root frame of each stack
  bool group_virtual = false;  // with per_thread: every virtual thread under one root
  bool stacks = true;          // false: frames are not read (stack ids stay kNoStack)
  unsigned jobs = 0;           // threads that read each file (0: default_jobs(), 1: one, as a stream)
};

// Frame kinds, the first byte of a frame key in profile::frames.
inline constexpr char kFrameJava = 'J';       // then "method\tclassSignature"
inline constexpr char kFrameThread = 'T';     // then the thread name (--per-thread root)
inline constexpr char kFrameTruncated = 'X';  // the [truncated] root
inline constexpr char kFrameFile = 'F';       // then the file name (--per-file root)

inline constexpr uint32_t kNoStack = UINT32_MAX;

// The key of a stack in profile::stacks, as its bytes.
struct stack_key {
  uint32_t sequence;
  uint32_t truncated;     // 1: a [truncated] root
  uint32_t thread_frame;  // UINT32_MAX: none
  uint32_t file_frame;    // UINT32_MAX: none (else the --per-file root, outside the thread's)
};

struct profile {
  intern_table frames;  // kind byte + text
  // Frame sequences, innermost first, each interned by its frame ids (4 bytes
  // each); a sequence's frames are seq_frames[seq_start[s], seq_start[s + 1]).
  intern_table sequences;
  std::vector<uint64_t> seq_start{0};
  std::vector<uint32_t> seq_frames;
  // A stack is (sequence, [truncated] root or not, thread root frame or none).
  intern_table stacks;
  std::vector<uint64_t> counts;  // per stack id
  uint32_t truncated_frame = 0;
  uint64_t total = 0;   // thread samples counted in counts (those with a frame to show)
  uint64_t passes = 0;  // passes that passed the filters
  std::string title;    // file and filters
  // Threads and episodes seen in kept samples (filled only while a sample_sink
  // is given): a thread is its id and name, an episode the tracker's
  // currentThreadID and threadName of the sample record.
  intern_table threads;   // key: 8-byte id, then the name
  intern_table episodes;  // key: 8-byte id, then the name
  // Damaged text the walk passed over, in all files.
  uint64_t bad_lines = 0;        // lines that are no record or do not parse
  uint64_t dropped_threads = 0;  // thread samples broken off by damage
  // Passes left out because their thread records disagree with their sample
  // record's count, and the number (from 1, in its file) of the last file's first.
  uint64_t broken_passes = 0;
  uint64_t first_broken_pass = 0;
};

// A pass of a trace file as the sink gets it, once the pass is complete.
struct pass_info {
  uint32_t file = 0;     // index in profile_request::files
  uint64_t pass = 0;     // index of the pass in its file, from 0
  int64_t time = 0;      // ns since the file's first sample
  int64_t interval = 0;  // ns to the pass before (the first pass: to the next; 0 if alone)
  bool has_end = false;  // its end record was read
  int64_t end = 0;       // time of its end record, ns since the file's first sample
  bool kept = false;     // the pass passed the filters (its samples follow)
  uint32_t episode = 0;  // index in profile::episodes (kept passes only)
};

// A kept thread sample, delivered after the pass_info of its pass.
struct thread_sample {
  uint32_t file = 0;
  uint64_t pass = 0;
  int64_t time = 0;             // of its pass, ns since the file's first sample
  int64_t interval = 0;         // of its pass: the weight of the sample in wall time
  uint32_t thread = 0;          // index in profile::threads
  uint32_t state = 0;           // JVMTI state bits of the thread record
  uint32_t episode = 0;         // index in profile::episodes
  uint32_t stack = kNoStack;    // stack id, kNoStack when it has no frame to show (or stacks are not read)
  bool instrumented = false;    // its flag record
  thread_class cls = tc_other;  // its state class (state_class.h), from the state and the innermost frame
  bool frameless = false;       // no Java frames: drawn by no view (the agent's own thread is one)
};

// Views that need samples one by one (in file order, files in the order
// given) set either member; every pass comes, then the kept samples of it.
struct sample_sink {
  std::function<void(const pass_info &)> pass;
  std::function<void(const thread_sample &)> sample;
};

// Reads the trace files of rq and counts their stacks by rq's filters and
// view options, handing passes and samples to sink if given. Damage is
// reported on standard error with the file's name. Returns the exit status of
// the reading (kExitOk, kExitPartial, kExitUnreadable).
int build_profile(const profile_request &rq, profile &p, const sample_sink *sink = nullptr);

// Adds the trace of an open reader, as file index file of rq.files, to p
// (build_profile does this for each file). Returns the reader's walk status:
// 0 clean, -1 damaged (see r.fault).
int add_trace(trace_reader &r, uint32_t file, const profile_request &rq, profile &p, const sample_sink *sink);

// A trace read while it grows (--follow): one builder kept across reads of a
// reader in follow mode, so each read counts only the chunks that landed
// since the one before. The caller owns p, which holds everything counted.
struct profile_follower;
// Opens path to follow it; null with the reason in error if it cannot be opened.
profile_follower *follow_open(const char *path, const profile_request &rq, profile &p, const sample_sink *sink,
                              std::string &error);
// Counts the whole chunks that landed since the last call. Returns 1 when it
// read any, 0 when nothing new is whole yet, -1 on damage (reported on
// standard error; later calls read nothing).
int follow_read(profile_follower &f);
// File bytes read so far, and whether the file ends inside a chunk now.
uint64_t follow_offset(const profile_follower &f);
// Hands the pass held back for its interval to the sink, reports a chunk
// that the file still ends inside, and frees f. Returns the exit status of
// the reading (kExitOk, kExitPartial, kExitUnreadable).
int follow_close(profile_follower *f);

// Frames of stack id, innermost first, roots included.
std::vector<uint32_t> stack_frames(const profile &p, uint32_t id);

// The text of a frame as views show it: "java/util/HashMap.put" (with
// dotted "java.util.HashMap.put"), "[truncated]", or the thread name, in
// standard UTF-8 with generated names normalised (unless raw_names) as the
// builder interned it; U+0000 stays a 0 byte (text views show U+FFFD).
// Never holds a ';'.
std::string frame_text(const profile &p, uint32_t frame, bool dotted);

// Thread and episode of an index in profile::threads or profile::episodes.
int64_t thread_id(const profile &p, uint32_t thread);
std::string_view thread_name(const profile &p, uint32_t thread);
int64_t episode_id(const profile &p, uint32_t episode);
std::string_view episode_name(const profile &p, uint32_t episode);

}  // namespace sptrace

#endif
