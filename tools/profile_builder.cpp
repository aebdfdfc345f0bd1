// profile_builder.cpp - trace records to a profile: stacks counted by distinct
// stack, with a cache of threads seen before, and the samples one by one for
// a sample_sink.
#include <cinttypes>
#include <cstring>
#include <unordered_map>

#include "chunk_walk.h"
#include "names.h"
#include "profile.h"
#include "trace_walk.h"
#include "utf8.h"
#include "virtual_threads.h"

namespace sptrace {

namespace {

// Text of frame regions kept for lookups; past this the rest are keyed by
// their frame ids only, so that memory stays bounded by the distinct frames.
constexpr size_t kMaxRegionBytes = size_t(64) << 20;
// Threads remembered with their stacks (their thread record lines are kept).
constexpr size_t kMaxThreadBytes = size_t(8) << 20;
// Frame records of dropped threads remembered as bytes, for their entries.
constexpr size_t kMaxDroppedBytes = size_t(8) << 20;

// The sequence of frame ids f[0, n) in p, interned by the ids.
uint32_t intern_sequence(profile &p, const uint32_t *f, size_t n) {
  const uint32_t id = p.sequences.intern(std::string_view(reinterpret_cast<const char *>(f), n * 4));
  if (id + 1 == p.seq_start.size()) {
    p.seq_frames.insert(p.seq_frames.end(), f, f + n);
    p.seq_start.push_back(p.seq_frames.size());
  }
  return id;
}

// What was made of one thread sample, kept per remembered thread so that a
// thread seen before counts again without its records being read.
struct outcome {
  bool kept = false;
  bool instrumented = false;
  bool frameless = false;
  thread_class cls = tc_other;
  uint32_t stack = kNoStack;
  uint32_t thread = 0;  // index in profile::threads (with a sink)
  uint32_t state = 0;
};

// Passes and kept samples of one file, in file order. Emitting (with a sink),
// a pass goes out once the next one starts or the file ends, when its
// interval is known. Recording (a chunk read on another thread), passes and
// samples are kept with the chunk's own ids, and go out later through the
// file's emitting stream (replay_chunk).
struct pass_stream {
  const sample_sink *sink = nullptr;  // null: recording
  uint32_t file = 0;
  // Emitting.
  bool have_first = false;
  int64_t first_time = 0;
  bool pass_open = false;
  pass_info pass;
  std::vector<thread_sample> pass_samples;
  bool have_prev_time = false;
  int64_t prev_time = 0;
  uint64_t passes_in_file = 0;
  // Recording: times as the records give them.
  struct recorded_pass {
    int64_t time = 0, end = 0;
    bool kept = false, has_end = false;
    uint32_t episode = 0;
    size_t samples_end = 0;  // its samples end there in `samples`
  };
  std::vector<recorded_pass> passes;
  std::vector<thread_sample> samples;

  void begin(int64_t raw_time, bool kept, uint32_t episode) {
    if (!sink) {
      passes.push_back(recorded_pass{raw_time, 0, kept, false, episode, samples.size()});
      return;
    }
    if (!have_first) {
      have_first = true;
      first_time = raw_time;
    }
    const int64_t time = raw_time - first_time;
    finish(true, time);
    pass = pass_info{};
    pass.file = file;
    pass.pass = passes_in_file++;
    pass.time = time;
    pass.kept = kept;
    pass.episode = episode;
    pass_open = true;
  }
  void end(int64_t raw_time) {
    if (!sink) {
      if (!passes.empty()) passes.back().has_end = true, passes.back().end = raw_time;
      return;
    }
    if (!pass_open) return;
    pass.has_end = true;
    pass.end = raw_time - first_time;
  }
  void sample(thread_sample t) {
    if (!sink) {
      samples.push_back(t);
      passes.back().samples_end = samples.size();
      return;
    }
    t.file = file;
    t.pass = pass.pass;
    t.episode = pass.episode;
    pass_samples.push_back(t);
  }
  // The open pass counts for nothing: kept no more, its samples dropped.
  void drop_open() {
    if (!sink) {
      if (passes.empty()) return;
      recorded_pass &r = passes.back();
      r.kept = false;
      samples.resize(passes.size() > 1 ? passes[passes.size() - 2].samples_end : 0);
      r.samples_end = samples.size();
      return;
    }
    if (!pass_open) return;
    pass.kept = false;
    pass_samples.clear();
  }
  // The open pass goes out: next_time is the time of the pass after it.
  void finish(bool have_next, int64_t next_time) {
    if (!sink || !pass_open) return;
    int64_t interval = 0;
    if (have_prev_time)
      interval = pass.time - prev_time;
    else if (have_next)
      interval = next_time - pass.time;
    pass.interval = interval > 0 ? interval : 0;
    if (sink->pass) sink->pass(pass);
    if (sink->sample)
      for (thread_sample &t : pass_samples) {
        t.time = pass.time;
        t.interval = pass.interval;
        sink->sample(t);
      }
    pass_samples.clear();
    have_prev_time = true;
    prev_time = pass.time;
    pass_open = false;
  }
};

struct profile_builder {
  const profile_request &rq;
  profile &p;
  const uint32_t file;
  trace_filter filter;
  std::vector<uint32_t> stack;  // frames of the open thread, innermost first
  std::string key;
  // Frame records' keys ("method\tLclass;") to the frame shown for them in
  // profile::frames: text made once per distinct key (names.h), and several
  // keys may show as one frame (generated classes' addresses cut).
  intern_table raw_frames;
  std::vector<uint32_t> shown_frame;
  // What the frame patterns make of each frame of profile::frames (frame_flag;
  // kFlagsUnknown until asked), and per sequence of profile::sequences the
  // sequence left once hidden frames are dropped (UINT32_MAX until asked).
  static constexpr uint8_t kFlagsUnknown = 0x80;
  std::vector<uint8_t> frame_flags;
  std::vector<uint32_t> unhidden_of;
  std::vector<uint32_t> shown;  // scratch: frames left after hiding
  bool frame_patterns_given = false;
  // The open pass's thread records closed so far against its sample record's
  // count, and the stacks its kept samples counted, added to the profile once
  // its end record shows that the counts agree.
  int32_t threads_expected = 0;
  uint32_t threads_closed = 0;
  std::vector<uint32_t> pass_stacks;
  bool pass_counted = false;  // the open pass passed the filters
  uint64_t pass_index = 0;    // of the open pass in the file, from 1
  uint64_t broken_passes = 0;
  uint64_t first_broken_pass = 0;
  uint32_t truncated_frame;
  uint32_t thread_frame = UINT32_MAX;
  uint32_t file_frame = UINT32_MAX;  // the --per-file root
  // Frame records that came as one byte range ("region") are interned by
  // their bytes, each with its sequence of frame ids and its number of lines.
  intern_table regions;
  std::vector<uint32_t> region_seq, region_lines;
  uint32_t region = UINT32_MAX;  // of the open thread, when its frames came as one
  // The region each thread (by id) showed last, for the quick comparison.
  struct thread_memo {
    uint32_t region = UINT32_MAX;
    uint32_t stack = UINT32_MAX;  // the stack id counted for it
    stack_key key{};
  };
  // Stack id of (sequence, truncated) when no thread root is added.
  std::vector<uint32_t> stack_of_sequence[2];
  std::unordered_map<int64_t, thread_memo> last_by_thread;
  std::vector<thread_memo> memo_by_small_id;
  thread_memo *thread_slot = nullptr;
  uint32_t last_region = UINT32_MAX;
  // Whole threads (thread record, frame records, flag record) seen before,
  // with what was made of each: that depends on a thread's bytes alone, and
  // most threads repeat ones seen before. See matches() for how an entry
  // stands for the bytes.
  intern_table threads_seen;
  std::vector<outcome> entry_outcome;  // per entry of threads_seen
  // Per entry whose frames were not read: the frame records it showed last,
  // as bytes in dropped_frames (all lines "%\t"), and their number of lines.
  struct dropped_memo {
    uint32_t offset = 0, size = 0, lines = 0;
    bool known = false;
  };
  std::vector<dropped_memo> dropped_memo_of;
  std::string dropped_frames;
  std::vector<uint32_t> next_same_head;  // per entry: chain by thread record line
  std::vector<uint64_t> head_hash;       // chains' heads by hash
  std::vector<uint32_t> head_first;
  // The entry each place in the pass showed last: threads come in the same
  // order pass after pass, so that is the first to compare with.
  std::vector<uint32_t> by_place;
  uint32_t place = 0;       // of the next thread in the pass
  uint32_t open_place = 0;  // of the thread being read
  bool want = false;        // the open thread passed the thread record's filters
  bool need_frames = false;
  int32_t stack_size = 0;
  uint32_t open_state = 0;
  uint32_t open_thread = 0;  // index in profile::threads (with a sink)
  int64_t open_id = 0;       // the open thread's id, and whether its record names it
  bool open_unnamed = false;
  outcome open_outcome;  // of the thread just closed

  // Passes and samples go to the file's stream (emitting to the sink), or to
  // a chunk's (recording); none without a sink.
  pass_stream own_stream;
  pass_stream *stream = nullptr;

  profile_builder(const profile_request &request, profile &prof, const sample_sink *s, uint32_t file_index)
      : profile_builder(request, prof, s ? &own_stream : nullptr, file_index) {
    own_stream.sink = s;
    own_stream.file = file_index;
  }
  // Passes and samples to out (if not null), which may be another builder's.
  profile_builder(const profile_request &request, profile &prof, pass_stream *out, uint32_t file_index)
      : rq(request), p(prof), file(file_index), stream(out) {
    frame_patterns_given = has_frame_patterns(request);
    // Room reserved is not memory in use until it is written, and the arenas
    // then never move.
    threads_seen.arena.reserve(kMaxThreadBytes);
    dropped_frames.reserve(kMaxDroppedBytes);
    regions.arena.reserve(kMaxRegionBytes + (size_t(1) << 20));
    filter.opt = &request;
    truncated_frame = p.frames.intern(std::string_view(&kFrameTruncated, 1));
    p.truncated_frame = truncated_frame;
    if (rq.per_file && file < rq.files.size()) {
      key.assign(1, kFrameFile);
      key.append(rq.files[file]);
      file_frame = p.frames.intern(key);
    }
  }

  // ---- virtual threads -----------------------------------------------------
  //
  // A kept thread whose outermost written frame is a virtual thread's entry
  // (virtual_threads.h) is shown as "[virtual #ID]" when its record names it
  // not, and with --group-virtual under one root in --per-thread views.
  std::vector<int8_t> virtual_entry;  // per frame id: 1 entry, 0 not, -1 not asked yet
  bool is_virtual_frame(uint32_t frame) {
    if (frame >= virtual_entry.size()) virtual_entry.resize(size_t(frame) + 1, -1);
    int8_t &v = virtual_entry[frame];
    if (v < 0) {
      const std::string_view k = p.frames.key(frame);
      v = k[0] == kFrameJava && is_virtual_thread_entry(k.substr(1)) ? 1 : 0;
    }
    return v == 1;
  }
  void mark_virtual() {
    const uint32_t *f;
    size_t n;
    open_frames(f, n);
    if (n == 0 || !is_virtual_frame(f[n - 1])) return;
    if (stream && open_unnamed) {
      key.assign(reinterpret_cast<const char *>(&open_id), 8);
      key += virtual_thread_name(open_id);
      open_thread = p.threads.intern(key);
    }
    if (rq.per_thread && (open_unnamed || rq.group_virtual)) {
      key.assign(1, kFrameThread);
      key += rq.group_virtual ? std::string(kVirtualThreadsRoot) : virtual_thread_name(open_id);
      thread_frame = p.frames.intern(key);
    }
  }

  // ---- classification ------------------------------------------------------
  //
  // A thread sample is classified and filtered here and nowhere else. The
  // thread record alone decides whether its frames are read at all
  // (thread_wanted); the whole thread, once its flag record closed it,
  // whether it is kept (keep_sample). Both may depend on the thread's own
  // records only, never on what came before: a thread seen before is counted
  // again from what was decided for it (entry_outcome).
  bool thread_wanted(const thread_fields &t) { return filter.thread(t); }
  // Frames are read when the stacks are wanted, and otherwise only where a
  // decision needs them: a runnable record's class (idle or not), the frame
  // patterns.
  bool frames_needed(const thread_fields &t) const { return rq.stacks || (t.state & 0x4) || frame_patterns_given; }
  bool keep_sample(bool instrumented) {
    if (!filter.instrumented(instrumented)) return false;
    const uint32_t *f;
    size_t n;
    open_frames(f, n);
    const uint8_t innermost = n ? flags(f[0]) : 0;
    const thread_class cls = sample_class(open_state, innermost);
    if (!(class_bit(cls) & (rq.state_mask ? rq.state_mask : kClassesAll))) return false;
    if (frame_patterns_given && (n || !rq.frames.include.empty())) {
      bool included = rq.frames.include.empty(), left = false;
      for (size_t i = 0; i < n; i++) {
        const uint8_t fl = flags(f[i]);
        if (fl & ff_exclude) return false;
        included = included || (fl & ff_include);
        left = left || !(fl & ff_hide);
      }
      if (!included || !left) return false;
    }
    open_outcome.cls = cls;
    open_outcome.frameless = n == 0 && stack_size == 0;
    return true;
  }
  // The frames of the open thread, innermost first (none when not read).
  void open_frames(const uint32_t *&f, size_t &n) {
    if (region != UINT32_MAX) {
      const uint32_t seq = region_seq[region];
      f = p.seq_frames.data() + p.seq_start[seq];
      n = p.seq_start[seq + 1] - p.seq_start[seq];
    } else {
      f = stack.data();
      n = stack.size();
    }
  }
  uint8_t flags(uint32_t frame) {
    if (frame >= frame_flags.size()) frame_flags.resize(size_t(frame) + 1, kFlagsUnknown);
    uint8_t &fl = frame_flags[frame];
    if (fl == kFlagsUnknown) {
      const std::string_view k = p.frames.key(frame);
      fl = k[0] == kFrameJava ? rq.frames.flags_of(k.substr(1)) : 0;
    }
    return fl;
  }
  // The sequence shown for a sequence of frames: without its hidden frames.
  uint32_t unhidden(uint32_t seq) {
    if (rq.frames.hide.empty()) return seq;
    if (seq >= unhidden_of.size()) unhidden_of.resize(size_t(seq) + 1, UINT32_MAX);
    if (unhidden_of[seq] == UINT32_MAX) {
      shown.clear();
      for (uint64_t i = p.seq_start[seq]; i < p.seq_start[seq + 1]; i++)
        if (!(flags(p.seq_frames[i]) & ff_hide)) shown.push_back(p.seq_frames[i]);
      const uint32_t kept = sequence_of(shown.data(), shown.size());
      if (kept >= unhidden_of.size()) unhidden_of.resize(size_t(kept) + 1, UINT32_MAX);
      unhidden_of[seq] = kept;
    }
    return unhidden_of[seq];
  }
  // The stacks of the open pass go into the counts.
  void commit_pass() {
    for (uint32_t id : pass_stacks) p.counts[id]++;
    p.total += pass_stacks.size();
    pass_stacks.clear();
    pass_counted = false;
  }
  // A pass whose thread records disagree with its sample record's count was
  // broken (in older traces, by a name with a line feed): none of it counts.
  void drop_pass() {
    if (!broken_passes++) first_broken_pass = pass_index;
    pass_stacks.clear();
    p.passes--;
    if (stream) stream->drop_open();
    pass_counted = false;
  }

  // ---- the walker's visitor -------------------------------------------------

  bool sample(const sample_fields &s) {
    commit_pass();  // a pass without its end record counts as it is
    place = 0;
    const bool ok = filter.pass(s);
    if (ok) p.passes++;
    if (stream) begin_pass(s, ok);
    threads_expected = s.threads;
    threads_closed = 0;
    pass_counted = ok;
    pass_index++;
    return ok;
  }
  bool thread(const thread_fields &t) {
    stack.clear();
    region = UINT32_MAX;
    open_place = place++;
    open_outcome = outcome{};
    want = thread_wanted(t);
    need_frames = want && frames_needed(t);
    if (!want) return false;
    stack_size = t.stack_size;
    open_state = t.state;
    open_id = t.id;
    open_unnamed = t.name.empty();
    if (stream) {
      key.assign(reinterpret_cast<const char *>(&t.id), 8);
      append_standard_utf8(key, t.name);
      open_thread = p.threads.intern(key);
    }
    if (!need_frames) return false;
    // Java thread ids are small numbers; others go to a map, up to a bound.
    if (t.id >= 0 && t.id < 65536) {
      if (size_t(t.id) >= memo_by_small_id.size()) memo_by_small_id.resize(size_t(t.id) + 1);
      thread_slot = &memo_by_small_id[size_t(t.id)];
    } else if (last_by_thread.size() < 65536 || last_by_thread.count(t.id)) {
      thread_slot = &last_by_thread.try_emplace(t.id).first->second;
    } else {
      thread_slot = nullptr;
    }
    last_region = thread_slot ? thread_slot->region : UINT32_MAX;
    if (rq.per_thread && t.stack_size != 0) {  // a frameless thread has no root to draw
      key.assign(1, kFrameThread);
      append_standard_utf8(key, t.name);
      thread_frame = p.frames.intern(key);
    }
    return true;
  }
  uint32_t intern_frame(std::string_view k) {
    const uint32_t raw = raw_frames.intern(k);
    if (raw == shown_frame.size()) {
      key.assign(1, kFrameJava);
      key += frame_display_text(k, rq.raw_names);
      shown_frame.push_back(p.frames.intern(key));
    }
    return shown_frame[raw];
  }
  void frame(std::string_view k) { stack.push_back(intern_frame(k)); }
  // The sequence of frame ids f[0, n), interned by the ids.
  uint32_t sequence_of(const uint32_t *f, size_t n) { return intern_sequence(p, f, n); }
  size_t frame_region(const char *base, size_t left, uint64_t &lines) {
    // Most threads show the same stack as in the previous pass: compare with
    // that first, which needs no search and no hash.
    if (last_region != UINT32_MAX) {
      const std::string_view k = regions.key(last_region);
      // Compare first, then look past the end: the text streams in order.
      if (k.size() < left && std::memcmp(base, k.data(), k.size()) == 0 && base[k.size()] == '&') {
        region = last_region;
        lines = region_lines[region];
        return k.size();
      }
    }
    const size_t len = skip_frame_lines(base, left, lines);
    // The frame records must end at the thread's flag record.
    if (len == SIZE_MAX || len + 1 >= left || base[len] != '&' || base[len + 1] != '\t') return SIZE_MAX;
    if (!take_region(std::string_view(base, len), lines)) return SIZE_MAX;
    if (thread_slot) thread_slot->region = region;
    return len;
  }
  bool take_region(std::string_view bytes, uint64_t &lines) {
    // Then one lookup of the whole region.
    const uint32_t id = regions.find(bytes);
    if (id != UINT32_MAX) {
      region = id;
      lines = region_lines[id];
      return true;
    }
    // New: take it apart line by line; any line that is no frame record
    // leaves the region to the record-by-record path.
    stack.clear();
    size_t pos = 0;
    while (pos < bytes.size()) {
      const size_t nl = bytes.find('\n', pos);
      const std::string_view l = bytes.substr(pos, nl - pos);
      if (l.size() < 3 || l[0] != '%' || l[1] != '\t' || l.find('\t', 2) == std::string_view::npos) {
        stack.clear();
        return false;
      }
      stack.push_back(intern_frame(l.substr(2)));
      pos = nl + 1;
    }
    lines = stack.size();
    if (regions.arena.size() < kMaxRegionBytes) {
      region = regions.intern(bytes);
      region_seq.push_back(sequence_of(stack.data(), stack.size()));
      region_lines.push_back(uint32_t(lines));
    }
    // else the frames stay in `stack` and are keyed by their ids at the end
    return true;
  }
  void thread_end(bool instrumented) {
    threads_closed++;
    if (!want || !keep_sample(instrumented)) return;
    if (stream || rq.per_thread) mark_virtual();
    open_outcome.kept = true;
    open_outcome.instrumented = instrumented;
    open_outcome.thread = open_thread;
    open_outcome.state = open_state;
    if (need_frames && rq.stacks) open_outcome.stack = count_stack();
    if (open_outcome.stack != kNoStack) pass_stacks.push_back(open_outcome.stack);
    if (stream) add_sample(open_outcome);
  }
  // The stack of the open thread, counted; kNoStack when it has nothing to show.
  uint32_t count_stack() {
    const uint32_t all = region != UINT32_MAX ? region_seq[region] : sequence_of(stack.data(), stack.size());
    const size_t written = p.seq_start[all + 1] - p.seq_start[all];
    // A thread without frames is drawn in no view, with --per-thread neither.
    if (written == 0 && stack_size == 0) return kNoStack;
    const uint32_t sequence = unhidden(all);
    stack_key sk{sequence, size_t(stack_size) > written ? 1u : 0u, rq.per_thread ? thread_frame : UINT32_MAX,
                 file_frame};
    uint32_t id;
    if (!rq.per_thread) {
      std::vector<uint32_t> &by = stack_of_sequence[sk.truncated];
      if (by.size() <= sequence) by.resize(sequence + 1, UINT32_MAX);
      id = by[sequence];
      if (id == UINT32_MAX)
        id = by[sequence] = p.stacks.intern(std::string_view(reinterpret_cast<const char *>(&sk), sizeof sk));
    } else if (thread_slot && thread_slot->stack != UINT32_MAX && std::memcmp(&thread_slot->key, &sk, sizeof sk) == 0) {
      id = thread_slot->stack;
    } else {
      id = p.stacks.intern(std::string_view(reinterpret_cast<const char *>(&sk), sizeof sk));
      if (thread_slot) {
        thread_slot->stack = id;
        thread_slot->key = sk;
      }
    }
    if (id >= p.counts.size()) p.counts.resize(id + 1, 0);
    return id;
  }
  void end(int64_t t) {
    if (pass_counted && threads_closed != uint32_t(threads_expected))
      drop_pass();
    else
      commit_pass();
    if (stream) stream->end(t);
  }
  // The time of the file's first sample, from which --from and --to count,
  // when this builder starts inside the file.
  void preset_first_time(int64_t t) {
    filter.have_first = true;
    filter.first_time = t;
  }

  // ---- threads seen before --------------------------------------------------
  //
  // An entry of threads_seen is the thread record's line (with its line
  // feed), then 4 bytes: the region of its frame records, whose key is their
  // bytes, and 1 byte: its flag record, "&\ttrue" (1) or "&\tfalse" (0). A
  // thread whose frames are not read has no region (kAnyFrames) and any frame
  // records give the same; its flag byte is 2 when either flag record gives
  // the same. Bytes at base that are the thread of entry e: their length, or 0.
  static constexpr uint32_t kAnyFrames = UINT32_MAX;
  // For such an entry the frame records it showed last are compared first:
  // equal bytes followed by a flag record are what skipping them would find.
  size_t matches(uint32_t e, const char *base, size_t left, uint64_t &lines) {
    const std::string_view k = threads_seen.key(e);
    const size_t head = k.size() - 5;
    if (head > left || std::memcmp(base, k.data(), head) != 0) return 0;
    uint32_t reg;
    std::memcpy(&reg, k.data() + head, 4);
    const char flag_byte = k.back();
    bool instrumented;
    if (reg == kAnyFrames) {
      auto flag_fits = [&] { return flag_byte == 2 || instrumented == (flag_byte == 1); };
      dropped_memo &d = dropped_memo_of[e];
      if (d.known && d.size < left - head && std::memcmp(base + head, dropped_frames.data() + d.offset, d.size) == 0) {
        const size_t at = head + d.size;
        if (const size_t flag = flag_line(base + at, left - at, instrumented)) {
          if (!flag_fits()) return 0;
          lines = uint64_t(d.lines) + 2;
          return at + flag;
        }
      }
      uint64_t frame_lines;
      const size_t frames = skip_frame_lines(base + head, left - head, frame_lines);
      if (frames == SIZE_MAX) return 0;
      const size_t flag = flag_line(base + head + frames, left - head - frames, instrumented);
      if (!flag || !flag_fits()) return 0;
      remember_dropped(e, base + head, frames, frame_lines);
      lines = frame_lines + 2;
      return head + frames + flag;
    }
    const std::string_view frames = regions.key(reg);
    if (frames.size() > left - head || std::memcmp(base + head, frames.data(), frames.size()) != 0) return 0;
    const size_t at = head + frames.size();
    const size_t flag = flag_line(base + at, left - at, instrumented);
    if (!flag || instrumented != (flag_byte == 1)) return 0;
    lines = region_lines[reg] + 2;
    return at + flag;
  }
  void remember_dropped(uint32_t e, const char *frames, size_t size, uint64_t frame_lines) {
    dropped_memo &d = dropped_memo_of[e];
    if (frame_lines > UINT32_MAX) return;
    if (d.known && d.size >= size) {
      // Room enough where the last ones lie.
      std::memcpy(dropped_frames.data() + d.offset, frames, size);
    } else {
      if (dropped_frames.size() + size > kMaxDroppedBytes) return;
      d.offset = uint32_t(dropped_frames.size());
      dropped_frames.append(frames, size);
    }
    d.size = uint32_t(size);
    d.lines = uint32_t(frame_lines);
    d.known = true;
  }
  // A thread seen before: its entry counts again.
  void count_seen(uint32_t entry) {
    threads_closed++;
    const outcome &o = entry_outcome[entry];
    if (!o.kept) return;
    if (o.stack != kNoStack) pass_stacks.push_back(o.stack);
    if (stream) add_sample(o);
  }
  void set_place(uint32_t at, uint32_t entry) {
    if (at >= 65536) return;
    if (at >= by_place.size()) by_place.resize(at + 1, UINT32_MAX);
    by_place[at] = entry;
  }
  // Head of the chain of entries whose thread record lines hash to h (slot
  // by hash, open addressing, at most half full), or UINT32_MAX.
  uint32_t &head_slot(uint64_t h) {
    const size_t mask = head_hash.size() - 1;
    size_t i = size_t(h) & mask;
    while (head_first[i] != UINT32_MAX && head_hash[i] != h) i = (i + 1) & mask;
    head_hash[i] = h;
    return head_first[i];
  }
  size_t repeat_thread(const char *base, size_t left, uint64_t &lines) {
    if (place < by_place.size() && by_place[place] != UINT32_MAX) {
      const uint32_t e = by_place[place];
      if (const size_t n = matches(e, base, left, lines)) {
        place++;
        count_seen(e);
        return n;
      }
    }
    // Else the entries with the same thread record line; a few of them, the
    // one found moved to the front of its chain.
    if (head_hash.empty()) return 0;
    const void *nl = std::memchr(base, '\n', left);
    if (!nl) return 0;
    uint32_t &first = head_slot(hash_bytes(base, size_t(static_cast<const char *>(nl) - base) + 1));
    uint32_t prev = UINT32_MAX;
    uint32_t e = first;
    for (int tries = 0; e != UINT32_MAX && tries < 8; tries++, prev = e, e = next_same_head[e]) {
      const size_t n = matches(e, base, left, lines);
      if (!n) continue;
      if (prev != UINT32_MAX) {
        next_same_head[prev] = next_same_head[e];
        next_same_head[e] = first;
        first = e;
      }
      set_place(place++, e);
      count_seen(e);
      return n;
    }
    return 0;
  }
  void thread_bytes(const char *b, size_t n, uint64_t lines) {
    const void *nl = std::memchr(b, '\n', n);
    if (!nl || lines > UINT32_MAX || n < 8) return;
    const size_t head = size_t(static_cast<const char *>(nl) - b) + 1;
    const bool instrumented = b[n - 3] == 'u';  // "&\ttrue\n" or "&\tfalse\n"
    uint32_t reg = kAnyFrames;
    char flag = want && rq.instrumented != 0 ? char(instrumented) : 2;
    if (need_frames) {
      // Only frame records taken as one region are kept as their bytes.
      if (region == UINT32_MAX) return;
      const std::string_view frames = regions.key(region);
      const size_t flag_len = instrumented ? 7 : 8;
      if (head + frames.size() + flag_len != n || std::memcmp(b + head, frames.data(), frames.size()) != 0) return;
      reg = region;
      flag = char(instrumented);
    }
    if (threads_seen.arena.size() + head + 5 > kMaxThreadBytes) return;
    key.assign(b, head);
    key.append(reinterpret_cast<const char *>(&reg), 4);
    key.push_back(flag);
    const uint32_t entry = threads_seen.intern(key);
    if (entry == entry_outcome.size()) {
      entry_outcome.push_back(open_outcome);
      dropped_memo_of.emplace_back();
      if (reg == kAnyFrames) {
        // Its frame records, when they are frame records and nothing else.
        const size_t body = n - head;
        uint64_t frame_lines;
        const size_t frames = skip_frame_lines(b + head, body, frame_lines);
        bool flag_seen;
        if (frames != SIZE_MAX && flag_line(b + head + frames, body - frames, flag_seen) == body - frames)
          remember_dropped(entry, b + head, frames, frame_lines);
      }
      next_same_head.push_back(UINT32_MAX);
      if (head_hash.empty() || (entry + 1) * 2 > head_hash.size()) rehash_heads();
      uint32_t &first = head_slot(hash_bytes(b, head));
      next_same_head[entry] = first;
      first = entry;
    }
    set_place(open_place, entry);
  }
  void rehash_heads() {
    std::vector<uint64_t> old_hash;
    std::vector<uint32_t> old_first;
    old_hash.swap(head_hash);
    old_first.swap(head_first);
    const size_t size = old_hash.empty() ? 1024 : old_hash.size() * 2;
    head_hash.assign(size, 0);
    head_first.assign(size, UINT32_MAX);
    for (size_t i = 0; i < old_hash.size(); i++)
      if (old_first[i] != UINT32_MAX) head_slot(old_hash[i]) = old_first[i];
  }

  // ---- passes and samples for the sink ----------------------------------------

  void begin_pass(const sample_fields &s, bool kept) {
    uint32_t episode = 0;
    if (kept) {
      key.assign(reinterpret_cast<const char *>(&s.tracker_id), 8);
      append_standard_utf8(key, s.tracker_name);
      episode = p.episodes.intern(key);
    }
    stream->begin(s.time, kept, episode);
  }
  void add_sample(const outcome &o) {
    thread_sample t;
    t.thread = o.thread;
    t.state = o.state;
    t.stack = o.stack;
    t.instrumented = o.instrumented;
    t.cls = o.cls;
    t.frameless = o.frameless;
    stream->sample(t);
  }
  // The last pass goes out (emitting).
  void finish_pass(bool have_next, int64_t next_time) {
    if (stream) stream->finish(have_next, next_time);
  }
};

std::string files_title(const std::vector<std::string> &files) {
  std::string t;
  for (const std::string &f : files) {
    if (!t.empty()) t += ", ";
    t += f;
  }
  return t;
}

}  // namespace

int add_trace(trace_reader &r, uint32_t file, const profile_request &rq, profile &p, const sample_sink *sink) {
  record_stream rs;
  records_begin(rs, r);
  profile_builder b(rq, p, sink, file);
  walk_counts c;
  const int rc = walk_trace(rs, b, c);
  b.commit_pass();  // the last pass, cut short at unload, counts as it is
  if (sink) b.finish_pass(false, 0);
  p.bad_lines += c.bad_lines;
  p.dropped_threads += c.dropped_threads;
  if (b.broken_passes) p.first_broken_pass = b.first_broken_pass;
  p.broken_passes += b.broken_passes;
  return rc;
}

struct profile_follower {
  trace_reader r;
  record_stream rs;
  profile_builder b;
  walk_counts c;
  profile &p;
  const sample_sink *sink;
  bool damaged = false;
  profile_follower(const profile_request &rq, profile &prof, const sample_sink *s)
      : b(rq, prof, s, 0), p(prof), sink(s) {}
};

profile_follower *follow_open(const char *path, const profile_request &rq, profile &p, const sample_sink *sink,
                              std::string &error) {
  auto *f = new profile_follower(rq, p, sink);
  if (!reader_open(f->r, path, error)) {
    delete f;
    return nullptr;
  }
  f->r.follow = true;
  records_begin(f->rs, f->r);
  p.title = std::string(path) + " (" + describe_filters(rq) + ")";
  return f;
}

int follow_read(profile_follower &f) {
  if (f.damaged) return -1;
  const uint64_t before = f.r.chunks;
  records_resume(f.rs);
  // The agent ends each chunk after a pass, so a walk that stops at the end
  // of the file stops between passes and the next one starts afresh.
  const int rc = walk_trace(f.rs, f.b, f.c);
  f.p.bad_lines = f.c.bad_lines;
  f.p.dropped_threads = f.c.dropped_threads;
  if (rc < 0) {
    f.damaged = true;
    finish_reader(f.r, rc);
    return -1;
  }
  return f.r.chunks > before ? 1 : 0;
}

uint64_t follow_offset(const profile_follower &f) { return f.r.offset; }

int follow_close(profile_follower *f) {
  if (f->sink) f->b.finish_pass(false, 0);
  int status = kExitOk;
  if (f->damaged) {
    status = f->r.chunks == 0 ? kExitUnreadable : kExitPartial;
  } else if (f->r.waiting) {
    fprintf(stderr,
            "sptrace: %s: the file ends inside chunk %" PRIu64 " at file offset %" PRIu64
            ", which was not whole when following stopped; used the %" PRIu64 " whole chunks before it\n",
            f->r.path.c_str(), f->r.chunks, f->r.offset, f->r.chunks);
    status = f->r.chunks == 0 ? kExitUnreadable : kExitPartial;
  }
  reader_close(f->r);
  delete f;
  return status;
}

int build_profile(const profile_request &rq, profile &p, const sample_sink *sink) {
  // Several files count as one; one that cannot be read, or only in part,
  // makes the result partial, and unreadable only when none could be read.
  int status = kExitOk;
  size_t unreadable = 0;
  for (uint32_t i = 0; i < rq.files.size(); i++) {
    trace_reader r;
    std::string err;
    if (!reader_open(r, rq.files[i].c_str(), err)) {
      fprintf(stderr, "sptrace: %s\n", err.c_str());
      unreadable++;
      continue;
    }
    const uint64_t broken_before = p.broken_passes;
    const unsigned jobs = rq.jobs ? rq.jobs : default_jobs();
    int rc;
    if (jobs > 1 && r.file_size != UINT64_MAX) {
      rc = add_trace_parallel(r, i, rq, p, sink, jobs);
    } else {
      // The next block is decoded on a second thread while this one is counted.
      reader_read_ahead(r);
      rc = add_trace(r, i, rq, p, sink);
    }
    int file_status = finish_reader(r, rc);
    if (const uint64_t broken = p.broken_passes - broken_before) {
      fprintf(stderr,
              "sptrace: %s: left out %" PRIu64
              " passes whose thread records disagree with their sample record's "
              "count (the first is pass %" PRIu64 " of the file); sptrace check shows where\n",
              rq.files[i].c_str(), broken, p.first_broken_pass);
      if (file_status < kExitPartial) file_status = kExitPartial;
    }
    reader_close(r);
    if (file_status == kExitUnreadable)
      unreadable++;
    else if (file_status > status)
      status = file_status;
  }
  if (unreadable) status = unreadable == rq.files.size() ? kExitUnreadable : kExitPartial;
  p.title = files_title(rq.files) + " (" + describe_filters(rq) + ")";
  return status;
}

// ---- one file on several threads (chunk_walk.h) --------------------------------

// A thread's own builder, kept across the chunks it walks: what it learnt of
// the threads serves every chunk it reads.
struct chunk_reader {
  unsigned id;
  profile p;
  pass_stream stream;  // recording
  profile_builder b;
  // Frames, stacks, threads and episodes already handed on (the builder
  // makes the roots' frames before the first chunk).
  size_t frames = 0, stacks = 0, threads = 0, episodes = 0;
  chunk_reader(const profile_request &rq, uint32_t file, unsigned reader, bool with_samples)
      : id(reader), b(rq, p, with_samples ? &stream : nullptr, file) {}
};

// What one chunk body added to its reader's profile, in the reader's ids:
// the frames, stacks, threads and episodes it saw first (their ids follow
// the ones before), and its counts, passes and samples.
struct chunk_profile {
  unsigned reader = 0;
  std::vector<std::string> frames, threads, episodes;
  std::vector<stack_key> stacks;  // their sequence: an index in stack_frames
  std::vector<std::vector<uint32_t>> stack_frames;
  std::vector<std::pair<uint32_t, uint64_t>> counts;  // (the reader's stack id, count) of its stacks counted
  uint64_t total = 0, passes = 0;
  walk_counts walk;
  uint64_t broken_passes = 0, first_broken_pass = 0;  // numbered from the body's start
  std::vector<pass_stream::recorded_pass> recorded;
  std::vector<thread_sample> samples;
};

chunk_reader *chunk_reader_open(const profile_request &rq, uint32_t file, unsigned id, bool with_samples,
                                bool have_first, int64_t first_time) {
  auto *r = new chunk_reader(rq, file, id, with_samples);
  if (have_first) r->b.preset_first_time(first_time);
  return r;
}

void chunk_reader_close(chunk_reader *r) { delete r; }

chunk_profile *walk_chunk(chunk_reader &r, const char *text, size_t n, uint64_t chunk) {
  profile &p = r.p;
  const uint64_t total = p.total, passes = p.passes;
  r.b.broken_passes = r.b.first_broken_pass = r.b.pass_index = 0;
  auto *c = new chunk_profile;
  c->reader = r.id;
  single_block source;
  source.view.text = text;
  source.view.size = n;
  source.view.chunk = chunk;
  trace_reader unused;
  record_stream rs;
  records_begin(rs, unused);
  rs.next_block = &single_block::next;
  rs.next_block_ctx = &source;
  walk_trace(rs, r.b, c->walk);
  r.b.commit_pass();  // the next sample record, after the body, would
  for (; r.frames < p.frames.size(); r.frames++) c->frames.emplace_back(p.frames.key(uint32_t(r.frames)));
  for (; r.threads < p.threads.size(); r.threads++) c->threads.emplace_back(p.threads.key(uint32_t(r.threads)));
  for (; r.episodes < p.episodes.size(); r.episodes++) c->episodes.emplace_back(p.episodes.key(uint32_t(r.episodes)));
  for (size_t i = r.stacks; i < p.stacks.size(); i++) {
    stack_key k;
    std::memcpy(&k, p.stacks.key(uint32_t(i)).data(), sizeof k);
    c->stack_frames.emplace_back(p.seq_frames.begin() + ptrdiff_t(p.seq_start[k.sequence]),
                                 p.seq_frames.begin() + ptrdiff_t(p.seq_start[k.sequence + 1]));
    k.sequence = uint32_t(c->stacks.size());
    c->stacks.push_back(k);
  }
  r.stacks = p.stacks.size();
  // The reader's counts hold this chunk's alone: taken out, and left zero.
  for (uint32_t i = 0; i < p.counts.size(); i++)
    if (p.counts[i]) {
      c->counts.emplace_back(i, p.counts[i]);
      p.counts[i] = 0;
    }
  c->total = p.total - total;
  c->passes = p.passes - passes;
  c->broken_passes = r.b.broken_passes;
  c->first_broken_pass = r.b.first_broken_pass;
  c->recorded.swap(r.stream.passes);
  c->samples.swap(r.stream.samples);
  return c;
}

void free_chunk(chunk_profile *c) { delete c; }

struct file_walker {
  profile &p;
  pass_stream stream;  // emitting
  profile_builder b;
  walk_counts c;
  // Per chunk reader: its ids of frames, stacks, threads and episodes to p's.
  struct reader_ids {
    std::vector<uint32_t> frames, stacks, threads, episodes;
  };
  std::vector<reader_ids> readers;
  file_walker(const profile_request &rq, profile &prof, const sample_sink *sink, uint32_t file)
      : p(prof), b(rq, prof, sink ? &stream : nullptr, file) {
    stream.sink = sink;
    stream.file = file;
  }
};

file_walker *file_walker_open(const profile_request &rq, profile &p, const sample_sink *sink, uint32_t file,
                              bool have_first, int64_t first_time) {
  auto *w = new file_walker(rq, p, sink, file);
  if (have_first) w->b.preset_first_time(first_time);
  return w;
}

int file_walker_walk(file_walker &w, record_stream &rs) { return walk_trace(rs, w.b, w.c); }

void file_walker_merge(file_walker &w, const chunk_profile &c) {
  profile &g = w.p;
  if (c.reader >= w.readers.size()) w.readers.resize(c.reader + 1);
  file_walker::reader_ids &m = w.readers[c.reader];
  for (const std::string &k : c.frames) m.frames.push_back(g.frames.intern(k));
  std::vector<uint32_t> ids;
  for (size_t s = 0; s < c.stacks.size(); s++) {
    const stack_key &k = c.stacks[s];
    ids.clear();
    for (uint32_t f : c.stack_frames[s]) ids.push_back(m.frames[f]);
    const stack_key gk{intern_sequence(g, ids.data(), ids.size()), k.truncated,
                       k.thread_frame == UINT32_MAX ? UINT32_MAX : m.frames[k.thread_frame],
                       k.file_frame == UINT32_MAX ? UINT32_MAX : m.frames[k.file_frame]};
    const uint32_t id = g.stacks.intern(std::string_view(reinterpret_cast<const char *>(&gk), sizeof gk));
    if (id >= g.counts.size()) g.counts.resize(id + 1, 0);
    m.stacks.push_back(id);
  }
  for (const auto &[s, n] : c.counts) g.counts[m.stacks[s]] += n;
  g.total += c.total;
  g.passes += c.passes;
  if (c.broken_passes) {
    if (!w.b.broken_passes) w.b.first_broken_pass = w.b.pass_index + c.first_broken_pass;
    w.b.broken_passes += c.broken_passes;
  }
  w.b.pass_index += c.walk.passes;
  w.c.passes += c.walk.passes;
  w.c.thread_samples += c.walk.thread_samples;
  w.c.dropped_threads += c.walk.dropped_threads;
  w.c.bad_lines += c.walk.bad_lines;
  for (const std::string &k : c.threads) m.threads.push_back(g.threads.intern(k));
  for (const std::string &k : c.episodes) m.episodes.push_back(g.episodes.intern(k));
  if (!w.stream.sink) return;
  size_t s = 0;
  for (const pass_stream::recorded_pass &ps : c.recorded) {
    w.stream.begin(ps.time, ps.kept, ps.kept ? m.episodes[ps.episode] : 0);
    if (ps.has_end) w.stream.end(ps.end);
    for (; s < ps.samples_end; s++) {
      thread_sample t = c.samples[s];
      t.thread = m.threads[t.thread];
      if (t.stack != kNoStack) t.stack = m.stacks[t.stack];
      w.stream.sample(t);
    }
  }
}

void file_walker_close(file_walker *w) {
  w->b.commit_pass();  // the last pass, cut short at unload, counts as it is
  w->b.finish_pass(false, 0);
  w->p.bad_lines += w->c.bad_lines;
  w->p.dropped_threads += w->c.dropped_threads;
  if (w->b.broken_passes) w->p.first_broken_pass = w->b.first_broken_pass;
  w->p.broken_passes += w->b.broken_passes;
  delete w;
}

}  // namespace sptrace
