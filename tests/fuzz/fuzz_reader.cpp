// Arbitrary bytes as a trace file: the container, the block headers against
// their chunks, the blocks and the record lines, as sptrace reads them. The
// reader must serve only whole chunks, keep every length it reports inside
// the input and its limits, and the record layer must hand out exactly the
// decoded text, line by line. The profile builder, with its cache of threads
// seen before, must count the same stacks as a plain count of the records,
// and the reader on several threads must make the very profile one makes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chunk_walk.h"
#include "fuzz_check.h"
#include "names.h"
#include "profile.h"
#include "trace_reader.h"
#include "trace_walk.h"

namespace {
struct counting_visitor {
  uint64_t samples = 0, threads = 0, frames = 0, ends = 0;
  bool sample(const sptrace::sample_fields &s) {
    FUZZ_CHECK(s.threads >= 0);
    samples++;
    return true;
  }
  bool thread(const sptrace::thread_fields &t) {
    FUZZ_CHECK(t.stack_size >= 0);
    FUZZ_CHECK(t.name.find('\n') == std::string_view::npos);
    return true;
  }
  void frame(std::string_view key) {
    FUZZ_CHECK(!key.empty() && key.find('\n') == std::string_view::npos);
    frames++;
  }
  void thread_end(bool) { threads++; }
  void end(int64_t) { ends++; }
};

// Stacks counted record by record: "X\n" for a [truncated] root, then the
// frames' texts innermost first, each ending in a line feed. A pass counts
// unless its end record comes after a number of whole threads other than its
// sample record's.
struct stack_counter {
  std::map<std::string, uint64_t> stacks;
  std::vector<std::string> pass_stacks;  // of the open pass
  uint64_t pass_threads = 0, kept_threads = 0;
  int32_t expected = 0;
  std::string open;
  size_t frames = 0;
  int32_t stack_size = 0;
  void commit() {
    for (const std::string &k : pass_stacks) stacks[k]++;
    kept_threads += pass_threads;
    pass_stacks.clear();
    pass_threads = 0;
  }
  bool sample(const sptrace::sample_fields &s) {
    commit();
    expected = s.threads;
    return true;
  }
  bool thread(const sptrace::thread_fields &t) {
    open.clear();
    frames = 0;
    stack_size = t.stack_size;
    return true;
  }
  void frame(std::string_view key) {
    open.append(sptrace::frame_display_text(key, false));
    open.push_back('\n');
    frames++;
  }
  void thread_end(bool) {
    pass_threads++;
    const bool truncated = size_t(stack_size) > frames;
    if (frames || truncated) pass_stacks.push_back((truncated ? "X\n" : "") + open);
  }
  void end(int64_t) {
    if (pass_threads != uint64_t(expected)) {
      pass_stacks.clear();
      pass_threads = 0;
    }
    commit();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string err;
  // Pass 1: blocks. Collect the joined text to compare with the records.
  std::string text;
  uint64_t chunks = 0;
  {
    sptrace::trace_reader r;
    FUZZ_CHECK(sptrace::reader_open_memory(r, data, size, err));
    sptrace::block_view b;
    int rc;
    uint64_t offset = 0;
    while ((rc = sptrace::reader_next(r, b)) > 0) {
      FUZZ_CHECK(b.offset == offset);
      FUZZ_CHECK(b.chunk == chunks);
      FUZZ_CHECK(b.chunk_length <= sptrace::kMaxChunk && b.size <= sptrace::kMaxText);
      FUZZ_CHECK(b.offset + 4 + b.chunk_length <= size);
      FUZZ_CHECK((b.chunk_length == 0) == (b.size == 0));
      offset += 4 + b.chunk_length;
      chunks++;
      text.append(b.text, b.size);
    }
    FUZZ_CHECK(r.chunks == chunks && r.text_bytes == text.size());
    if (rc == 0) {
      FUZZ_CHECK(offset == size);  // a clean end is the end of the input
    } else {
      FUZZ_CHECK(r.fault.kind != sptrace::fault_kind::none);
      FUZZ_CHECK(r.fault.offset == offset && r.fault.chunk == chunks);
      FUZZ_CHECK(r.fault.dropped == size - offset);
      FUZZ_CHECK(sptrace::reader_next(r, b) == -1);
    }
    sptrace::reader_close(r);
  }
  // Pass 2: record lines give back the text exactly.
  {
    sptrace::trace_reader r;
    FUZZ_CHECK(sptrace::reader_open_memory(r, data, size, err));
    sptrace::record_stream rs;
    sptrace::records_begin(rs, r);
    sptrace::record rec;
    std::string again;
    bool complete = true;
    while (sptrace::records_next(rs, rec) > 0) {
      FUZZ_CHECK(rec.line.find('\n') == std::string_view::npos);
      FUZZ_CHECK(rec.text_offset == again.size() || !complete);
      again.append(rec.line);
      if (rec.terminated) again.push_back('\n');
      if (rec.line.size() >= (size_t(1) << 20)) complete = false;  // overlong lines are capped
      sptrace::sample_fields s;
      sptrace::thread_fields t;
      bool tab;
      if (rec.kind == '#') sptrace::parse_sample(rec.line, s, tab);
      if (rec.kind == '@') sptrace::parse_thread(rec.line, t, tab);
    }
    if (complete) FUZZ_CHECK(again == text);
    sptrace::reader_close(r);
  }
  // Pass 3: the views' pass walker.
  {
    sptrace::trace_reader r;
    FUZZ_CHECK(sptrace::reader_open_memory(r, data, size, err));
    sptrace::record_stream rs;
    sptrace::records_begin(rs, r);
    counting_visitor v;
    sptrace::walk_counts c;
    sptrace::walk_trace(rs, v, c);
    FUZZ_CHECK(v.samples == c.passes && v.threads == c.thread_samples);
    sptrace::reader_close(r);
  }
  // Pass 4: the profile builder against the plain count, and its samples.
  {
    sptrace::trace_reader r;
    FUZZ_CHECK(sptrace::reader_open_memory(r, data, size, err));
    sptrace::record_stream rs;
    sptrace::records_begin(rs, r);
    stack_counter plain;
    sptrace::walk_counts c;
    const int plain_rc = sptrace::walk_trace(rs, plain, c);
    plain.commit();  // the last pass, cut short, counts as it is
    sptrace::reader_close(r);

    sptrace::profile_request rq;
    rq.state_mask = sptrace::kClassesAll;
    sptrace::profile p;
    uint64_t passes = 0, samples = 0, with_stack = 0;
    sptrace::sample_sink sink;
    sink.pass = [&](const sptrace::pass_info &ps) {
      FUZZ_CHECK(ps.pass == passes && ps.interval >= 0);
      passes++;
    };
    sink.sample = [&](const sptrace::thread_sample &t) {
      FUZZ_CHECK(t.pass + 1 == passes && t.thread < p.threads.size() && t.episode < p.episodes.size());
      samples++;
      if (t.stack != sptrace::kNoStack) with_stack++;
    };
    FUZZ_CHECK(sptrace::reader_open_memory(r, data, size, err));
    FUZZ_CHECK(sptrace::add_trace(r, 0, rq, p, &sink) == plain_rc);
    sptrace::reader_close(r);
    FUZZ_CHECK(passes == c.passes && samples == plain.kept_threads && with_stack == p.total);

    std::map<std::string, uint64_t> built;
    uint64_t total = 0;
    for (uint32_t id = 0; id < p.counts.size(); id++) {
      std::string key;
      for (uint32_t f : sptrace::stack_frames(p, id)) {
        const std::string_view k = p.frames.key(f);
        if (k[0] == sptrace::kFrameTruncated) {
          key.insert(0, "X\n");
        } else {
          FUZZ_CHECK(k[0] == sptrace::kFrameJava);
          key.append(k.substr(1));
          key.push_back('\n');
        }
      }
      if (p.counts[id] == 0) continue;    // met only in passes left out
      FUZZ_CHECK(built.count(key) == 0);  // each stack once
      built[key] = p.counts[id];
      total += p.counts[id];
    }
    FUZZ_CHECK(total == p.total && built == plain.stacks);
  }
  // Pass 5: on three threads, the same profile, ids and samples as on one.
  // Threads and their builders cost far more than the passes above, so only
  // inputs of more than one chunk, where chunks meet, take it.
  const size_t first_chunk =
      size >= 4 ? 4 + (size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | size_t(data[3]))
                : SIZE_MAX;
  if (first_chunk + 4 <= size) {
    const int fd = memfd_create("fuzz_reader", 0);
    FUZZ_CHECK(fd >= 0 && write(fd, data, size) == ssize_t(size));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    sptrace::profile_request rq;
    rq.state_mask = sptrace::kClassesAll;
    rq.per_thread = data[0] & 1;
    rq.from_set = data[0] & 2;  // from the file's first sample on: a pre-scan finds it
    struct read {
      sptrace::trace_reader r;
      sptrace::profile p;
      std::vector<std::string> seen;  // passes and samples as the sink got them
      int rc = 0;
    } one, three;
    for (read *x : {&one, &three}) {
      sptrace::sample_sink sink;
      sink.pass = [x](const sptrace::pass_info &ps) {
        char b[160];
        snprintf(b, sizeof b, "p %u %lu %ld %ld %d %ld %d %u", ps.file, (unsigned long)ps.pass, (long)ps.time,
                 (long)ps.interval, ps.has_end, (long)ps.end, ps.kept, ps.episode);
        x->seen.emplace_back(b);
      };
      sink.sample = [x](const sptrace::thread_sample &t) {
        char b[160];
        snprintf(b, sizeof b, "s %lu %u %u %u %u %d", (unsigned long)t.pass, t.thread, t.state, t.episode, t.stack,
                 t.instrumented);
        x->seen.emplace_back(b);
      };
      FUZZ_CHECK(sptrace::reader_open(x->r, path.c_str(), err));
      x->rc = x == &one ? sptrace::add_trace(x->r, 0, rq, x->p, &sink)
                        : sptrace::add_trace_parallel(x->r, 0, rq, x->p, &sink, 3);
    }
    FUZZ_CHECK(one.rc == three.rc && one.seen == three.seen);
    const sptrace::trace_reader &a = one.r, &b = three.r;
    FUZZ_CHECK(a.chunks == b.chunks && a.empty_chunks == b.empty_chunks && a.offset == b.offset &&
               a.compressed_bytes == b.compressed_bytes && a.text_bytes == b.text_bytes);
    FUZZ_CHECK(a.fault.kind == b.fault.kind && a.fault.offset == b.fault.offset && a.fault.chunk == b.fault.chunk &&
               a.fault.dropped == b.fault.dropped);
    const sptrace::profile &x = one.p, &y = three.p;
    // The same frames and stacks under the same ids (a stack's sequence id is
    // the builder's own: compared by its frames).
    FUZZ_CHECK(x.frames.arena == y.frames.arena && x.stacks.size() == y.stacks.size() && x.counts == y.counts);
    for (uint32_t id = 0; id < x.stacks.size(); id++)
      FUZZ_CHECK(sptrace::stack_frames(x, id) == sptrace::stack_frames(y, id));
    FUZZ_CHECK(x.threads.arena == y.threads.arena && x.episodes.arena == y.episodes.arena);
    FUZZ_CHECK(x.total == y.total && x.passes == y.passes && x.bad_lines == y.bad_lines &&
               x.dropped_threads == y.dropped_threads && x.broken_passes == y.broken_passes &&
               x.first_broken_pass == y.first_broken_pass);
    sptrace::reader_close(one.r);
    sptrace::reader_close(three.r);
    close(fd);
  }
  return 0;
}
