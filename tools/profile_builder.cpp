// profile_builder.cpp - trace records to a profile: stacks counted by distinct
// stack, with a cache of threads seen before, and the samples one by one for
// a sample_sink.
#include <cinttypes>
#include <cstring>
#include <unordered_map>

#include "profile.h"
#include "trace_walk.h"

namespace sptrace {

namespace {

// Text of frame regions kept for lookups; past this the rest are keyed by
// their frame ids only, so that memory stays bounded by the distinct frames.
constexpr size_t kMaxRegionBytes = size_t(64) << 20;
// Threads remembered with their stacks (their thread record lines are kept).
constexpr size_t kMaxThreadBytes = size_t(8) << 20;
// Frame records of dropped threads remembered as bytes, for their entries.
constexpr size_t kMaxDroppedBytes = size_t(8) << 20;

// What was made of one thread sample, kept per remembered thread so that a
// thread seen before counts again without its records being read.
struct outcome {
  bool kept = false;
  bool instrumented = false;
  uint32_t stack = kNoStack;
  uint32_t thread = 0;  // index in profile::threads (with a sink)
  uint32_t state = 0;
};

struct profile_builder {
  const profile_request &rq;
  profile &p;
  const sample_sink *sink;
  const uint32_t file;
  trace_filter filter;
  std::vector<uint32_t> stack;  // frames of the open thread, innermost first
  std::string key;
  uint32_t truncated_frame;
  uint32_t thread_frame = UINT32_MAX;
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
  outcome open_outcome;      // of the thread just closed

  // The open pass and the one before it, for the sink: a pass goes out once
  // the next one starts (or the file ends), when its interval is known.
  bool pass_open = false;
  pass_info pass;
  std::vector<thread_sample> pass_samples;
  bool have_prev_time = false;
  int64_t prev_time = 0;
  uint64_t passes_in_file = 0;

  profile_builder(const profile_request &request, profile &prof, const sample_sink *s, uint32_t file_index)
      : rq(request), p(prof), sink(s), file(file_index) {
    // Room reserved is not memory in use until it is written, and the arenas
    // then never move.
    threads_seen.arena.reserve(kMaxThreadBytes);
    dropped_frames.reserve(kMaxDroppedBytes);
    regions.arena.reserve(kMaxRegionBytes + (size_t(1) << 20));
    filter.opt = &request;
    truncated_frame = p.frames.intern(std::string_view(&kFrameTruncated, 1));
    p.truncated_frame = truncated_frame;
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
  bool keep_sample(bool instrumented) { return filter.instrumented(instrumented); }

  // ---- the walker's visitor -------------------------------------------------

  bool sample(const sample_fields &s) {
    place = 0;
    const bool ok = filter.pass(s);
    if (ok) p.passes++;
    if (sink) begin_pass(s, ok);
    return ok;
  }
  bool thread(const thread_fields &t) {
    stack.clear();
    region = UINT32_MAX;
    open_place = place++;
    open_outcome = outcome{};
    want = thread_wanted(t);
    need_frames = want && rq.stacks;
    if (!want) return false;
    stack_size = t.stack_size;
    open_state = t.state;
    if (sink) {
      key.assign(reinterpret_cast<const char *>(&t.id), 8);
      key.append(t.name);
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
    if (rq.per_thread) {
      key.assign(1, kFrameThread);
      key.append(t.name);
      thread_frame = p.frames.intern(key);
    }
    return true;
  }
  uint32_t intern_frame(std::string_view k) {
    key.assign(1, kFrameJava);
    key.append(k);
    return p.frames.intern(key);
  }
  void frame(std::string_view k) { stack.push_back(intern_frame(k)); }
  // The sequence of frame ids f[0, n), interned by the ids.
  uint32_t sequence_of(const uint32_t *f, size_t n) {
    const uint32_t id = p.sequences.intern(std::string_view(reinterpret_cast<const char *>(f), n * 4));
    if (id + 1 == p.seq_start.size()) {
      p.seq_frames.insert(p.seq_frames.end(), f, f + n);
      p.seq_start.push_back(p.seq_frames.size());
    }
    return id;
  }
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
    if (!want || !keep_sample(instrumented)) return;
    open_outcome.kept = true;
    open_outcome.instrumented = instrumented;
    open_outcome.thread = open_thread;
    open_outcome.state = open_state;
    if (need_frames) open_outcome.stack = count_stack();
    if (sink) add_sample(open_outcome);
  }
  // The stack of the open thread, counted; kNoStack when it has nothing to show.
  uint32_t count_stack() {
    const uint32_t sequence = region != UINT32_MAX ? region_seq[region] : sequence_of(stack.data(), stack.size());
    const size_t written = p.seq_start[sequence + 1] - p.seq_start[sequence];
    stack_key sk{sequence, size_t(stack_size) > written ? 1u : 0u, rq.per_thread ? thread_frame : UINT32_MAX};
    if (written == 0 && !sk.truncated && !rq.per_thread) return kNoStack;  // nothing to show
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
    p.counts[id]++;
    p.total++;
    return id;
  }
  void end(int64_t t) {
    if (!sink || !pass_open) return;
    pass.has_end = true;
    pass.end = t - filter.first_time;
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
    const outcome &o = entry_outcome[entry];
    if (!o.kept) return;
    if (o.stack != kNoStack) {
      p.counts[o.stack]++;
      p.total++;
    }
    if (sink) add_sample(o);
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
    const int64_t time = s.time - filter.first_time;
    finish_pass(true, time);
    pass = pass_info{};
    pass.file = file;
    pass.pass = passes_in_file++;
    pass.time = time;
    pass.kept = kept;
    if (kept) {
      key.assign(reinterpret_cast<const char *>(&s.tracker_id), 8);
      key.append(s.tracker_name);
      pass.episode = p.episodes.intern(key);
    }
    pass_open = true;
  }
  void add_sample(const outcome &o) {
    thread_sample t;
    t.file = file;
    t.pass = pass.pass;
    t.thread = o.thread;
    t.state = o.state;
    t.episode = pass.episode;
    t.stack = o.stack;
    t.instrumented = o.instrumented;
    pass_samples.push_back(t);
  }
  // The open pass goes out: next_time is the time of the pass after it.
  void finish_pass(bool have_next, int64_t next_time) {
    if (!pass_open) return;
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
  if (sink) b.finish_pass(false, 0);
  p.bad_lines += c.bad_lines;
  p.dropped_threads += c.dropped_threads;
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
  int status = kExitOk;
  for (uint32_t i = 0; i < rq.files.size(); i++) {
    trace_reader r;
    std::string err;
    if (!reader_open(r, rq.files[i].c_str(), err)) {
      fprintf(stderr, "sptrace: %s\n", err.c_str());
      status = kExitUnreadable;
      continue;
    }
    // The next block is decoded on a second thread while this one is counted.
    reader_read_ahead(r);
    const int file_status = finish_reader(r, add_trace(r, i, rq, p, sink));
    reader_close(r);
    if (file_status > status) status = file_status;
  }
  p.title = files_title(rq.files) + " (" + describe_filters(rq) + ")";
  return status;
}

}  // namespace sptrace
