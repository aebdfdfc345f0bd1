// profile.cpp - counting stacks, and the collapse and top views.
#include "profile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <unordered_map>

#include "trace_walk.h"

namespace sptrace {

// ---- hashing and interning ----------------------------------------------

namespace {
inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t m = __uint128_t(a ^ 0xa0761d6478bd642fULL) * (b ^ 0xe7037ed1a0b428dbULL);
  return uint64_t(m) ^ uint64_t(m >> 64);
}
}  // namespace

uint64_t hash_bytes(const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t h = 0x8ebc6af09c88c6e3ULL ^ n;
  if (n >= 64) {
    // Four independent lanes keep the multipliers busy on long keys.
    uint64_t a = h, b = h ^ 0x589965cc75374cc3ULL, c = h ^ 0x1d8e4e27c47d124fULL, d = h ^ 0x9e3779b97f4a7c15ULL;
    do {
      a = mix(load64(p) ^ a, load64(p + 8));
      b = mix(load64(p + 16) ^ b, load64(p + 24));
      c = mix(load64(p + 32) ^ c, load64(p + 40));
      d = mix(load64(p + 48) ^ d, load64(p + 56));
      p += 64;
      n -= 64;
    } while (n >= 64);
    h = mix(a ^ c, b ^ d);
  }
  while (n >= 16) {
    h = mix(load64(p) ^ h, load64(p + 8));
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mix(load64(p) ^ h, 0x589965cc75374cc3ULL);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t t = 0;
    std::memcpy(&t, p, n);
    h = mix(t ^ h, 0x1d8e4e27c47d124fULL);
  }
  return mix(h, 0x9e3779b97f4a7c15ULL);
}

intern_table::intern_table() : slots(1024, 0), offsets(1, 0) {}

uint32_t intern_table::find(std::string_view key) const {
  const uint64_t h = hash_bytes(key.data(), key.size());
  const uint64_t tag = h >> 32;
  const size_t mask = slots.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots[i];
    if (s == 0) return UINT32_MAX;
    if ((s >> 32) == tag && this->key(uint32_t(s) - 1) == key) return uint32_t(s) - 1;
  }
}

uint32_t intern_table::intern(std::string_view key) {
  const uint64_t h = hash_bytes(key.data(), key.size());
  const uint64_t tag = h >> 32;
  size_t mask = slots.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots[i];
    if (s == 0) {
      const uint32_t id = uint32_t(offsets.size() - 1);
      arena.append(key);
      offsets.push_back(arena.size());
      slots[i] = tag << 32 | (uint64_t(id) + 1);
      if ((id + 1) * 2 > slots.size()) {
        // Keep the table at most half full.
        std::vector<uint64_t> bigger(slots.size() * 2, 0);
        size_t m = bigger.size() - 1;
        for (uint64_t e : slots) {
          if (!e) continue;
          uint32_t eid = uint32_t(e) - 1;
          std::string_view k = this->key(eid);
          size_t j = size_t(hash_bytes(k.data(), k.size())) & m;
          while (bigger[j]) j = (j + 1) & m;
          bigger[j] = e;
        }
        slots.swap(bigger);
      }
      return id;
    }
    if ((s >> 32) == tag) {
      const uint32_t id = uint32_t(s) - 1;
      if (this->key(id) == key) return id;
    }
  }
}

std::string frame_text(const profile &p, uint32_t frame, bool dotted) {
  std::string_view k = p.frames.key(frame);
  std::string out;
  if (k[0] == kFrameTruncated) return "[truncated]";
  if (k[0] == kFrameThread) {
    out.assign(k.size() > 1 ? k.substr(1) : std::string_view("[unnamed thread]"));
  } else {
    std::string_view body = k.substr(1);
    size_t tab = body.find('\t');
    std::string_view method = body.substr(0, tab);
    std::string_view cls = tab == std::string_view::npos ? std::string_view() : body.substr(tab + 1);
    if (cls.size() >= 2 && cls.front() == 'L' && cls.back() == ';') cls = cls.substr(1, cls.size() - 2);
    out.reserve(cls.size() + 1 + method.size());
    out.append(cls);
    if (dotted)
      for (char &c : out)
        if (c == '/') c = '.';
    out.push_back('.');
    out.append(method);
  }
  // ';' joins frames in folded stacks, so no frame may hold one.
  for (char &c : out)
    if (c == ';') c = '_';
  return out;
}

// ---- counting ------------------------------------------------------------

namespace {

// Text of region sequences kept for lookups; past this the rest are keyed by
// their frame ids, so that memory stays bounded by the distinct frames.
constexpr size_t kMaxRegionBytes = size_t(64) << 20;
// Threads remembered with their stacks (their thread record lines are kept).
constexpr size_t kMaxThreadBytes = size_t(8) << 20;
// Frame records of dropped threads remembered as bytes, for their entries.
constexpr size_t kMaxDroppedBytes = size_t(8) << 20;

struct stack_key {
  uint32_t sequence;
  uint32_t truncated;
  uint32_t thread_frame;  // UINT32_MAX: none
};

struct profile_builder {
  const options &o;
  profile &p;
  trace_filter filter;
  std::vector<uint32_t> stack;  // frames of the open thread, innermost first
  std::string key;
  uint32_t truncated_frame;
  uint32_t thread_frame = UINT32_MAX;
  uint32_t sequence = UINT32_MAX;  // set when the frames came as one region
  // The sequence each thread (by id) showed last, for the quick comparison.
  struct thread_memo {
    uint32_t sequence = UINT32_MAX;
    uint32_t stack = UINT32_MAX;  // the stack id counted for it
    stack_key key{};
  };
  // Stack id of (sequence, truncated) when no thread root is added.
  std::vector<uint32_t> stack_of_sequence[2];
  std::unordered_map<int64_t, thread_memo> last_by_thread;
  std::vector<thread_memo> memo_by_small_id;
  thread_memo *thread_slot = nullptr;
  uint32_t last_sequence = UINT32_MAX;
  // Whole threads (thread record, frame records, flag record) seen before,
  // with the stack counted for each (or none): what this builder makes of a
  // thread depends on its bytes alone, and most threads repeat ones seen
  // before. See matches() for how an entry stands for the bytes.
  intern_table threads_seen;
  std::vector<uint32_t> thread_stack;  // per entry of threads_seen
  // Per entry of a dropped thread: the frame records it showed last, as
  // bytes in dropped_frames (all lines "%\t"), and their number of lines.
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
  uint32_t place = 0;             // of the next thread in the pass
  uint32_t open_place = 0;        // of the thread being read
  uint32_t counted = UINT32_MAX;  // stack counted for it
  bool want = false;
  int32_t stack_size = 0;

  profile_builder(const options &opt, profile &prof) : o(opt), p(prof) {
    // Room reserved is not memory in use until it is written, and the arenas
    // then never move.
    threads_seen.arena.reserve(kMaxThreadBytes);
    dropped_frames.reserve(kMaxDroppedBytes);
    p.sequences.arena.reserve(kMaxRegionBytes + (size_t(1) << 20));
    filter.opt = &opt;
    truncated_frame = p.frames.intern(std::string_view(&kFrameTruncated, 1));
    p.truncated_frame = truncated_frame;
  }
  bool sample(const sample_fields &s) {
    place = 0;
    bool ok = filter.pass(s);
    if (ok) p.passes++;
    return ok;
  }
  bool thread(const thread_fields &t) {
    stack.clear();
    sequence = UINT32_MAX;
    open_place = place++;
    counted = UINT32_MAX;
    want = filter.thread(t);
    if (!want) return false;
    stack_size = t.stack_size;
    // Java thread ids are small numbers; others go to a map, up to a bound.
    if (t.id >= 0 && t.id < 65536) {
      if (size_t(t.id) >= memo_by_small_id.size()) memo_by_small_id.resize(size_t(t.id) + 1);
      thread_slot = &memo_by_small_id[size_t(t.id)];
    } else if (last_by_thread.size() < 65536 || last_by_thread.count(t.id)) {
      thread_slot = &last_by_thread.try_emplace(t.id).first->second;
    } else {
      thread_slot = nullptr;
    }
    last_sequence = thread_slot ? thread_slot->sequence : UINT32_MAX;
    if (o.per_thread) {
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
  uint32_t add_sequence(std::string_view k, const uint32_t *f, size_t n, uint32_t lines) {
    uint32_t id = p.sequences.intern(k);
    if (id + 1 == p.sequences.size() && p.seq_lines.size() == id) {
      p.seq_frames.insert(p.seq_frames.end(), f, f + n);
      p.seq_start.push_back(p.seq_frames.size());
      p.seq_lines.push_back(lines);
    }
    return id;
  }
  size_t frame_region(const char *base, size_t left, uint64_t &lines) {
    // Most threads show the same stack as in the previous pass: compare with
    // that first, which needs no search and no hash.
    if (last_sequence != UINT32_MAX) {
      // A sequence remembered here came as one region, so its key is the
      // bytes of its frame records.
      const std::string_view k = p.sequences.key(last_sequence);
      // Compare first, then look past the end: the text streams in order.
      if (k.size() < left && std::memcmp(base, k.data(), k.size()) == 0 && base[k.size()] == '&') {
        sequence = last_sequence;
        lines = p.seq_lines[sequence];
        return k.size();
      }
    }
    const size_t len = skip_frame_lines(base, left, lines);
    // The frame records must end at the thread's flag record.
    if (len == SIZE_MAX || len + 1 >= left || base[len] != '&' || base[len + 1] != '\t') return SIZE_MAX;
    const std::string_view region(base, len);
    if (!take_region(region, lines)) return SIZE_MAX;
    if (thread_slot) thread_slot->sequence = sequence;
    return len;
  }
  bool take_region(std::string_view region, uint64_t &lines) {
    // Then one lookup of the whole region.
    uint32_t id = p.sequences.find(region);
    if (id != UINT32_MAX) {
      sequence = id;
      lines = p.seq_lines[id];
      return true;
    }
    // New: take it apart line by line; any line that is no frame record
    // leaves the region to the record-by-record path.
    stack.clear();
    size_t pos = 0;
    while (pos < region.size()) {
      size_t nl = region.find('\n', pos);
      std::string_view l = region.substr(pos, nl - pos);
      if (l.size() < 3 || l[0] != '%' || l[1] != '\t' || l.find('\t', 2) == std::string_view::npos) {
        stack.clear();
        return false;
      }
      stack.push_back(intern_frame(l.substr(2)));
      pos = nl + 1;
    }
    lines = stack.size();
    if (p.sequences.arena.size() < kMaxRegionBytes)
      sequence = add_sequence(region, stack.data(), stack.size(), uint32_t(lines));
    // else the frames stay in `stack` and are keyed by their ids at the end
    return true;
  }
  void thread_end(bool instrumented) {
    if (!want || !filter.instrumented(instrumented)) return;
    if (sequence == UINT32_MAX) {
      key.assign(1, '\x01');
      key.append(reinterpret_cast<const char *>(stack.data()), stack.size() * 4);
      sequence = add_sequence(key, stack.data(), stack.size(), uint32_t(stack.size()));
    }
    const size_t written = p.seq_start[sequence + 1] - p.seq_start[sequence];
    stack_key sk{sequence, size_t(stack_size) > written ? 1u : 0u, o.per_thread ? thread_frame : UINT32_MAX};
    if (written == 0 && !sk.truncated && !o.per_thread) return;  // nothing to show
    uint32_t id;
    if (!o.per_thread) {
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
    counted = id;
  }
  // An entry of threads_seen is the thread record's line (with its line
  // feed), then 4 bytes: the sequence of its frame records, whose key is
  // their bytes, and 1 byte: its flag record, "&\ttrue" (1) or "&\tfalse" (0).
  // A thread the filters drop has no sequence (kAnyFrames, flag byte 2): any
  // frame records and either flag record give the same. Bytes at base that
  // are the thread of entry e: their length, or 0.
  static constexpr uint32_t kAnyFrames = UINT32_MAX;
  // For such an entry the frame records it showed last are compared first:
  // equal bytes followed by a flag record are what skipping them would find.
  size_t matches(uint32_t e, const char *base, size_t left, uint64_t &lines) {
    const std::string_view k = threads_seen.key(e);
    const size_t head = k.size() - 5;
    if (head > left || std::memcmp(base, k.data(), head) != 0) return 0;
    uint32_t seq;
    std::memcpy(&seq, k.data() + head, 4);
    bool instrumented;
    if (seq == kAnyFrames) {
      dropped_memo &d = dropped_memo_of[e];
      if (d.known && d.size < left - head && std::memcmp(base + head, dropped_frames.data() + d.offset, d.size) == 0) {
        const size_t at = head + d.size;
        if (const size_t flag = flag_line(base + at, left - at, instrumented)) {
          lines = uint64_t(d.lines) + 2;
          return at + flag;
        }
      }
      uint64_t frame_lines;
      const size_t frames = skip_frame_lines(base + head, left - head, frame_lines);
      if (frames == SIZE_MAX) return 0;
      const size_t flag = flag_line(base + head + frames, left - head - frames, instrumented);
      if (!flag) return 0;
      remember_dropped(e, base + head, frames, frame_lines);
      lines = frame_lines + 2;
      return head + frames + flag;
    }
    const std::string_view frames = p.sequences.key(seq);
    if (frames.size() > left - head || std::memcmp(base + head, frames.data(), frames.size()) != 0) return 0;
    const size_t at = head + frames.size();
    const size_t flag = flag_line(base + at, left - at, instrumented);
    if (!flag || instrumented != (k.back() == 1)) return 0;
    lines = p.seq_lines[seq] + 2;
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
    if (thread_stack[entry] != UINT32_MAX) {
      p.counts[thread_stack[entry]]++;
      p.total++;
    }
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
    if (!nl || lines > UINT32_MAX) return;
    const size_t head = size_t(static_cast<const char *>(nl) - b) + 1;
    uint32_t seq = kAnyFrames;
    char flag = 2;
    if (want) {
      // Only frame records taken as one region are kept as their bytes.
      if (sequence == UINT32_MAX) return;
      const std::string_view frames = p.sequences.key(sequence);
      const bool instrumented = n > 3 && b[n - 3] == 'u';
      const size_t flag_len = instrumented ? 7 : 8;
      if (head + frames.size() + flag_len != n || std::memcmp(b + head, frames.data(), frames.size()) != 0) return;
      seq = sequence;
      flag = instrumented ? 1 : 0;
    }
    if (threads_seen.arena.size() + head + 5 > kMaxThreadBytes) return;
    key.assign(b, head);
    key.append(reinterpret_cast<const char *>(&seq), 4);
    key.push_back(flag);
    const uint32_t entry = threads_seen.intern(key);
    if (entry == thread_stack.size()) {
      thread_stack.push_back(counted);
      dropped_memo_of.emplace_back();
      if (!want) {
        // Its frame records, when they are frame records and nothing else.
        const size_t body = n - head;
        uint64_t frame_lines;
        const size_t frames = skip_frame_lines(b + head, body, frame_lines);
        bool instrumented;
        if (frames != SIZE_MAX && flag_line(b + head + frames, body - frames, instrumented) == body - frames)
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
  void thread_dropped() {}
  void end(int64_t) {}
};
}  // namespace

int build_profile(const options &o, profile &p) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, o.file.c_str(), err)) {
    fprintf(stderr, "sptrace: %s\n", err.c_str());
    return kExitUnreadable;
  }
  // The next block is decoded on a second thread while this one is counted.
  reader_read_ahead(r);
  record_stream rs;
  records_begin(rs, r);
  profile_builder b(o, p);
  walk_counts c;
  int rc = walk_trace(rs, b, c);
  int status = finish_reader(r, rc);
  reader_close(r);
  p.title = o.file + " (" + describe_filters(o) + ")";
  return status;
}

std::vector<uint32_t> stack_frames(const profile &p, uint32_t id) {
  stack_key sk;
  std::memcpy(&sk, p.stacks.key(id).data(), sizeof sk);
  std::vector<uint32_t> f(p.seq_frames.begin() + ptrdiff_t(p.seq_start[sk.sequence]),
                          p.seq_frames.begin() + ptrdiff_t(p.seq_start[sk.sequence + 1]));
  if (sk.truncated) f.push_back(p.truncated_frame);
  if (sk.thread_frame != UINT32_MAX) f.push_back(sk.thread_frame);
  return f;
}

int run_collapse(const options &o) {
  profile p;
  int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  std::vector<std::string> texts(p.frames.size());
  for (uint32_t i = 0; i < p.frames.size(); i++) texts[i] = frame_text(p, i, o.dotted);
  // Each stack made at its final size: its roots ([truncated], the thread),
  // then the frames of its sequence, root first. A sequence may be interned
  // twice (once by its region's bytes, once by its frame ids, when its records
  // ran across a block end), so equal stacks are merged after sorting: a
  // folded stack appears on one line.
  std::vector<std::pair<std::string, uint64_t>> lines(p.counts.size());
  for (uint32_t id = 0; id < p.counts.size(); id++) {
    stack_key sk;
    std::memcpy(&sk, p.stacks.key(id).data(), sizeof sk);
    const uint32_t *first = p.seq_frames.data() + p.seq_start[sk.sequence];
    const uint32_t *last = p.seq_frames.data() + p.seq_start[sk.sequence + 1];
    uint32_t roots[2];
    size_t nroots = 0;
    if (sk.thread_frame != UINT32_MAX) roots[nroots++] = sk.thread_frame;
    if (sk.truncated) roots[nroots++] = p.truncated_frame;
    size_t len = size_t(last - first) + nroots;
    for (size_t i = 0; i < nroots; i++) len += texts[roots[i]].size();
    for (const uint32_t *f = first; f != last; f++) len += texts[*f].size();
    std::string &line = lines[id].first;
    lines[id].second = p.counts[id];
    line.reserve(len);
    bool sep = false;
    for (size_t i = 0; i < nroots; i++) {
      if (sep) line.push_back(';');
      line += texts[roots[i]];
      sep = true;
    }
    for (const uint32_t *f = last; f != first;) {
      if (sep) line.push_back(';');
      line += texts[*--f];
      sep = true;
    }
  }
  std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  size_t written = 0;
  for (size_t i = 0; i < lines.size();) {
    uint64_t n = lines[i].second;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j].first == lines[i].first; j++) n += lines[j].second;
    char count[24];
    const int count_len = snprintf(count, sizeof count, " %" PRIu64 "\n", n);
    fwrite(lines[i].first.data(), 1, lines[i].first.size(), stdout);
    fwrite(count, 1, size_t(count_len), stdout);
    written++;
    i = j;
  }
  if (fflush(stdout) != 0) return kExitUnreadable;
  // Folded stacks have no title; say on a terminal what they hold.
  if (p.total == 0)
    fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  else if (isatty(2))
    fprintf(stderr, "sptrace: %" PRIu64 " samples in %" PRIu64 " passes, %zu stacks (%s)\n", p.total, p.passes, written,
            describe_filters(o).c_str());
  return status;
}

int run_top(const options &o) {
  profile p;
  int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  const size_t nf = p.frames.size();
  std::vector<uint64_t> self(nf, 0), total(nf, 0);
  std::vector<uint32_t> seen(nf, UINT32_MAX);
  for (uint32_t id = 0; id < p.counts.size(); id++) {
    std::vector<uint32_t> f = stack_frames(p, id);
    const uint64_t n = p.counts[id];
    // The innermost Java frame is the one running; roots are not methods.
    for (uint32_t fr : f) {
      char kind = p.frames.key(fr)[0];
      if (kind != kFrameJava) continue;
      self[fr] += n;
      break;
    }
    for (uint32_t fr : f) {
      if (seen[fr] == id || p.frames.key(fr)[0] != kFrameJava) continue;
      seen[fr] = id;  // a recursive method counts once per stack
      total[fr] += n;
    }
  }
  printf("Hot methods of %s\n%" PRIu64 " samples in %" PRIu64 " passes\n", printable(p.title).c_str(), p.total,
         p.passes);
  auto table = [&](const char *heading, const std::vector<uint64_t> &primary, const std::vector<uint64_t> &secondary,
                   bool self_first) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < nf; i++)
      if (primary[i]) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (primary[a] != primary[b]) return primary[a] > primary[b];
      return secondary[a] > secondary[b] || (secondary[a] == secondary[b] && a < b);
    });
    if (order.size() > o.limit) order.resize(o.limit);
    printf("\n%s\n", heading);
    printf("%10s %7s %10s %7s  %s\n", "self", "self%", "total", "total%", "method");
    for (uint32_t i : order) {
      const uint64_t s = self_first ? primary[i] : secondary[i];
      const uint64_t t = self_first ? secondary[i] : primary[i];
      printf("%10" PRIu64 " %6.2f%% %10" PRIu64 " %6.2f%%  %s\n", s,
             p.total ? 100.0 * double(s) / double(p.total) : 0.0, t,
             p.total ? 100.0 * double(t) / double(p.total) : 0.0, printable(frame_text(p, i, o.dotted)).c_str());
    }
    if (order.empty()) printf("%10s\n", "(none)");
  };
  table("By self samples (the method was running):", self, total, true);
  table("By total samples (the method was on the stack):", total, self, false);
  fflush(stdout);
  return status;
}

}  // namespace sptrace
