// parallel_read.cpp - one trace file read on several threads: each takes the
// next chunk from the file, decodes it and walks its body into a profile of
// its own (chunk_walk.h); the calling thread walks the text between the
// bodies and merges each body in its place, in file order.
//
// Memory: each thread holds one chunk and its text; chunks are taken at most
// 8 per thread ahead of the one being merged, so what waits is that many small
// chunk profiles and the bytes between their bodies (about a pass each).
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chunk_walk.h"

namespace sptrace {

namespace {

// What a thread made of one chunk.
struct chunk_job {
  raw_chunk raw;  // raw.block is not kept
  bool decoded = false;
  container_fault fault;  // when it does not decode
  // The text up to its first sample record (at a line's start), and from its
  // last one on; the body between them is walked into `body`.
  std::string prefix, tail;
  unsigned flag_byte = 0;  // the block's first byte
  parallel_walk *walk = nullptr;
  void *body = nullptr;
  ~chunk_job() {
    if (body) walk->free_body(body);
  }
};

struct shared_read {
  trace_reader &r;
  parallel_walk &walk;
  uint64_t window;  // chunks taken at most this far ahead of the merge

  std::mutex read_m;  // the file
  bool read_done = false;

  std::mutex m;
  // Each kind of waiter has its own, so that a notice wakes only those it concerns.
  std::condition_variable room;                         // threads waiting for the merge to come near
  std::condition_variable line_end;                     // threads waiting for the chunk before theirs
  std::condition_variable merge;                        // the merging thread waiting for the next chunk
  std::map<uint64_t, std::unique_ptr<chunk_job>> done;  // by chunk index
  std::map<uint64_t, bool> ends_in_line_feed;           // the text up to a chunk ends with '\n'
  uint64_t taken = 0;                                   // chunks taken from the file
  uint64_t merged = 0;                                  // chunks merged
  uint64_t chunks_read = UINT64_MAX;                    // set when the file has no more
  bool stop = false;

  shared_read(trace_reader &reader, parallel_walk &w) : r(reader), walk(w) {}
};

// Whether the text of chunks [0, index) ends with a line feed (an empty
// text does: the file's start is a line's start).
bool text_before_ends_line(shared_read &s, uint64_t index) {
  if (index == 0) return true;
  std::unique_lock<std::mutex> lk(s.m);
  s.line_end.wait(lk, [&] { return s.stop || s.ends_in_line_feed.count(index - 1); });
  return s.stop || s.ends_in_line_feed[index - 1];
}

void publish_line_end(shared_read &s, uint64_t index, bool ends) {
  std::lock_guard<std::mutex> lk(s.m);
  s.ends_in_line_feed[index] = ends;
  s.line_end.notify_all();
}

// Splits a chunk's text into prefix, body and tail and walks the body. The
// file's first chunk always starts with a prefix: its first line is the one
// the header records are judged from.
void cut_and_walk(shared_read &s, void *reader, chunk_job &job, const char *text, size_t n, bool starts_line) {
  const std::string_view t(text, n);
  size_t start;
  if (starts_line && job.raw.chunk > 0 && t.size() >= 2 && t[0] == '#' && t[1] == '\t') {
    start = 0;
  } else {
    const size_t at = t.find("\n#\t");
    start = at == std::string_view::npos ? n : at + 1;
  }
  if (start == n) {
    job.prefix.assign(t);  // no sample record starts in this chunk
    return;
  }
  const size_t last = t.rfind("\n#\t");
  const size_t tail = last == std::string_view::npos || last + 1 < start ? start : last + 1;
  job.prefix.assign(t.substr(0, start));
  job.tail.assign(t.substr(tail));
  if (tail > start) {
    block_view chunk;
    chunk.chunk = job.raw.chunk;
    chunk.offset = job.raw.offset;
    chunk.chunk_length = job.raw.length;
    chunk.flag_byte = job.flag_byte;
    job.body = s.walk.walk_body(reader, text + start, tail - start, chunk);
  }
}

void work(shared_read &s, unsigned id) {
  void *reader = s.walk.open_reader(id);
  unsigned char *buf = nullptr, *text = nullptr;
  size_t cap = 0, text_cap = 0;
  auto *state = static_cast<decompress_state *>(malloc(sizeof(decompress_state)));
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(s.m);
      s.room.wait(lk, [&] { return s.stop || s.taken < s.merged + s.window; });
      if (s.stop) break;
    }
    auto job = std::make_unique<chunk_job>();
    job->walk = &s.walk;
    int rc;
    {
      std::lock_guard<std::mutex> lk(s.read_m);
      if (s.read_done) break;
      rc = reader_next_raw(s.r, buf, cap, job->raw);
      if (rc <= 0) {
        s.read_done = true;
        std::lock_guard<std::mutex> lk2(s.m);
        s.chunks_read = s.r.chunks;
        s.merge.notify_one();
        break;
      }
      std::lock_guard<std::mutex> lk2(s.m);
      s.taken++;
    }
    const uint64_t index = job->raw.chunk;
    job->decoded = state && decode_raw_chunk(job->raw, text, text_cap, state, job->fault);
    if (!state) {
      job->fault.kind = fault_kind::read_error;
      job->fault.offset = job->raw.offset;
      job->fault.chunk = index;
      job->fault.detail = "out of memory";
    }
    const size_t n = job->decoded ? job->raw.size : 0;
    job->flag_byte = job->raw.block ? job->raw.block[0] : 0;
    job->raw.block = nullptr;
    const char *t = reinterpret_cast<const char *>(text);
    if (!job->decoded) {
      publish_line_end(s, index, true);
    } else if (n) {
      publish_line_end(s, index, t[n - 1] == '\n');
    }
    if (job->decoded && n) {
      cut_and_walk(s, reader, *job, t, n, text_before_ends_line(s, index));
    } else if (job->decoded) {
      // An empty chunk ends where the text before it ends.
      publish_line_end(s, index, text_before_ends_line(s, index));
    }
    std::lock_guard<std::mutex> lk(s.m);
    s.done[index] = std::move(job);
    if (index == s.merged) s.merge.notify_one();
  }
  free(buf);
  free(text);
  free(state);
  s.walk.close_reader(reader);
}

// The block source of the file walker: the pieces between the bodies, in
// file order, with each body merged in its place.
struct merger {
  shared_read &s;
  record_stream *pieces = nullptr;
  std::unique_ptr<chunk_job> cur, prev;  // prev: its bytes may still be in use
  enum { next_chunk, after_prefix, at_tail } stage = next_chunk;
  // The reader's counters for the chunks merged.
  uint64_t chunks = 0, empty = 0, compressed = 0, text = 0, offset = 0;
  bool decode_fault = false;
  container_fault fault;

  explicit merger(shared_read &shared) : s(shared) {}
  static int next(void *ctx, block_view &out) { return static_cast<merger *>(ctx)->next_piece(out); }
  int piece(const std::string &bytes, uint64_t chunk, block_view &out) {
    out = block_view{};
    out.text = bytes.data();
    out.size = bytes.size();
    out.chunk = chunk;
    out.offset = cur->raw.offset;
    out.chunk_length = cur->raw.length;
    return 1;
  }
  int next_piece(block_view &out) {
    for (;;) {
      if (stage == after_prefix) {
        if (cur->body) s.walk.merge_body(cur->body, *pieces);
        stage = at_tail;
      }
      if (stage == at_tail) {
        stage = next_chunk;
        if (!cur->tail.empty()) return piece(cur->tail, cur->raw.chunk, out);
      }
      std::unique_lock<std::mutex> lk(s.m);
      s.merge.wait(lk, [&] { return s.done.count(s.merged) || s.chunks_read == s.merged; });
      auto it = s.done.find(s.merged);
      if (it == s.done.end()) return s.r.fault.kind == fault_kind::none ? 0 : -1;
      prev = std::move(cur);
      cur = std::move(it->second);
      s.done.erase(it);
      s.merged++;
      // Only a chunk not yet merged asks about the one before it.
      s.ends_in_line_feed.erase(s.ends_in_line_feed.begin(), s.ends_in_line_feed.lower_bound(s.merged - 1));
      s.room.notify_one();
      lk.unlock();
      if (!cur->decoded) {
        decode_fault = true;
        fault = cur->fault;
        return -1;
      }
      chunks = cur->raw.chunk + 1;
      offset = cur->raw.offset + 4 + cur->raw.length;
      compressed += 4 + cur->raw.length;
      text += cur->raw.size;
      if (cur->raw.length == 0) empty++;
      block_view chunk;
      chunk.chunk = cur->raw.chunk;
      chunk.offset = cur->raw.offset;
      chunk.chunk_length = cur->raw.length;
      chunk.flag_byte = cur->flag_byte;
      s.walk.take_chunk(chunk);
      stage = after_prefix;
      if (!cur->prefix.empty()) return piece(cur->prefix, cur->raw.chunk, out);
    }
  }
};

// The time of the file's first sample record, as a walk from the start
// finds it; false when the file has none (or cannot be read again).
bool first_sample_time(const std::string &path, int64_t &time) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, path.c_str(), err)) return false;
  record_stream rs;
  records_begin(rs, r);
  record rec;
  bool found = false;
  while (!found && records_next(rs, rec) > 0) {
    sample_fields f;
    bool tab;
    found = rec.kind == '#' && parse_sample(rec.line, f, tab);
    if (found) time = f.time;
  }
  reader_close(r);
  return found;
}

}  // namespace

unsigned default_jobs() {
  cpu_set_t set;
  unsigned n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    n = unsigned(CPU_COUNT(&set));
  else
    n = std::thread::hardware_concurrency();
  return n < 1 ? 1 : n > 8 ? 8 : n;
}

int read_in_parallel(trace_reader &r, unsigned jobs, parallel_walk &walk) {
  shared_read s(r, walk);
  // A chunk that takes long holds up the merge; the others read on that far.
  s.window = 8 * uint64_t(jobs);
  merger m(s);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < jobs; i++) threads.emplace_back([&s, i] { work(s, i); });
  record_stream rs;
  records_begin(rs, r);
  rs.next_block = &merger::next;
  rs.next_block_ctx = &m;
  m.pieces = &rs;
  const int rc = walk.walk_pieces(rs);
  {
    std::lock_guard<std::mutex> lk(s.m);
    s.stop = true;
    s.room.notify_all();
    s.line_end.notify_all();
  }
  for (std::thread &t : threads) t.join();
  // The reader reads as if it had served the chunks merged, and no more.
  r.chunks = m.chunks;
  r.empty_chunks = m.empty;
  r.compressed_bytes = m.compressed;
  r.text_bytes = m.text;
  if (m.decode_fault) {
    r.fault = m.fault;
    r.offset = m.fault.offset;
    r.fault.dropped = r.file_size != UINT64_MAX && r.file_size >= r.offset ? r.file_size - r.offset : 0;
  } else {
    r.offset = m.offset;
  }
  return rc;
}

namespace {
// The profile builder's walk: a chunk_reader per thread, the file walker on
// the calling thread.
struct profile_walk : parallel_walk {
  const profile_request &rq;
  uint32_t file;
  bool with_samples;
  bool have_first = false;
  int64_t first_time = 0;
  file_walker *w = nullptr;
  profile_walk(const profile_request &request, uint32_t f, const sample_sink *sink)
      : rq(request), file(f), with_samples(sink != nullptr) {}
  void *open_reader(unsigned id) override {
    return chunk_reader_open(rq, file, id, with_samples, have_first, first_time);
  }
  void close_reader(void *reader) override { chunk_reader_close(static_cast<chunk_reader *>(reader)); }
  void *walk_body(void *reader, const char *text, size_t n, const block_view &chunk) override {
    return walk_chunk(*static_cast<chunk_reader *>(reader), text, n, chunk.chunk);
  }
  void free_body(void *body) override { free_chunk(static_cast<chunk_profile *>(body)); }
  void merge_body(void *body, record_stream &) override { file_walker_merge(*w, *static_cast<chunk_profile *>(body)); }
  int walk_pieces(record_stream &pieces) override { return file_walker_walk(*w, pieces); }
};
}  // namespace

int add_trace_parallel(trace_reader &r, uint32_t file, const profile_request &rq, profile &p, const sample_sink *sink,
                       unsigned jobs) {
  profile_walk walk(rq, file, sink);
  // --from and --to count from the file's first sample, which a chunk read
  // on its own cannot know.
  walk.have_first = (rq.from_set || rq.to_set) && first_sample_time(r.path, walk.first_time);
  walk.w = file_walker_open(rq, p, sink, file, walk.have_first, walk.first_time);
  const int rc = read_in_parallel(r, jobs, walk);
  file_walker_close(walk.w);
  return rc;
}

}  // namespace sptrace
