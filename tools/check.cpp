// check.cpp - `sptrace check`: the container, every block and the record grammar.
//
// Grammar of the text: the three header records, then passes; a pass is a
// sample record, numberOfThreads times (a thread record, at most
// threadStackSize frame records, a flag record), and an end record. The last
// pass may be cut short where the agent was unloaded in the middle of it.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "chunk_walk.h"
#include "command_line.h"
#include "escape.h"

namespace sptrace {

namespace {

constexpr size_t kListedFaults = 10;

// A fault, at a record line or of a chunk; a line's numbers are counted from
// where its checker started (a chunk's body is checked on its own).
struct fault {
  bool at_line = false;
  uint64_t line = 0, text_offset = 0, chunk = 0, chunk_offset = 0;
  std::string what;
};

std::string fault_text(const fault &f) {
  if (!f.at_line) return f.what;
  return "line " + std::to_string(f.line) + " (text offset " + std::to_string(f.text_offset) + ", chunk " +
         std::to_string(f.chunk) + " at file offset " + std::to_string(f.chunk_offset) + "): " + f.what;
}

struct checker {
  uint64_t faults = 0;
  std::vector<fault> listed;

  // Totals.
  uint64_t passes = 0, whole_passes = 0, thread_records = 0, frame_records = 0;
  std::unordered_set<std::string> threads;

  // Grammar state.
  enum { headers, between, in_pass, in_thread } where = headers;
  int header_index = 0;
  int32_t threads_expected = 0, threads_done = 0;
  int32_t stack_size = 0, frames_done = 0;

  // Chunk observations.
  bool saw_empty_chunk = false;
  uint64_t empty_chunk_offset = 0;

  // A chunk's body, checked on its own: it starts at a sample record, whose
  // faults that depend on what came before are judged when it is merged.
  bool body = false;
  bool first_line = true;

  void add(fault f) {
    faults++;
    if (listed.size() < kListedFaults) listed.push_back(std::move(f));
  }
  void add(std::string text) {
    fault f;
    f.what = std::move(text);
    add(std::move(f));
  }
  void at_line(const record &rec, const std::string &what) {
    add(fault{true, rec.line_no, rec.text_offset, rec.chunk, rec.chunk_offset, what});
  }

  static void on_block(void *ctx, const block_view &b) {
    auto *c = static_cast<checker *>(ctx);
    if (c->saw_empty_chunk)
      c->add("chunk at file offset " + std::to_string(c->empty_chunk_offset) + ": empty chunk before the last chunk");
    c->saw_empty_chunk = false;
    if (b.chunk_length == 0) {
      c->saw_empty_chunk = true;
      c->empty_chunk_offset = b.offset;
      return;
    }
    if ((b.flag_byte & ~3u) != 0x44) {
      char buf[160];
      snprintf(buf, sizeof buf,
               "chunk %" PRIu64 " at file offset %" PRIu64 ": block flag byte 0x%02X is none of 0x44 to 0x47", b.chunk,
               b.offset, b.flag_byte);
      c->add(buf);
    }
  }

  void line(const record &rec) {
    const bool judged_later = body && first_line;
    first_line = false;
    std::string_view l = rec.line;
    if (rec.joined) at_line(rec, "record split between two blocks");
    if (!rec.terminated) at_line(rec, "trace ends inside a record (no line feed)");
    if (where == headers) {
      static const std::string_view expected[3] = {kHeaderSample, kHeaderThread, kHeaderFrame};
      if (l != expected[header_index]) {
        at_line(rec, header_index == 0
                         ? "trace does not begin with the header records"
                         : "header record " + std::to_string(header_index + 1) + " is not the expected text");
        where = between;  // judge the rest on its own
      } else if (++header_index == 3) {
        where = between;
        return;
      } else {
        return;
      }
    }
    if (l.size() < 2 || l[1] != '\t') {
      at_line(rec, l.empty() ? "empty line" : "not a record: " + quote(l));
      return;
    }
    switch (l[0]) {
      case '$': at_line(rec, "header record after the start of the trace"); return;
      case '#': {
        if (!judged_later && (where == in_pass || where == in_thread))
          at_line(rec, "sample record inside a pass (end record missing)");
        sample_fields s;
        bool tab = false;
        if (!parse_sample(l, s, tab)) {
          at_line(rec, "malformed sample record: " + quote(l));
          where = between;
          return;
        }
        if (tab) at_line(rec, "tracker name holds a tab, which shifts the record's fields");
        passes++;
        threads_expected = s.threads;
        threads_done = 0;
        where = in_pass;
        return;
      }
      case '@': {
        if (where == between) {
          at_line(rec, "thread record outside a pass");
        } else if (where == in_thread) {
          at_line(rec, "thread record before the flag record of the previous thread");
        } else if (threads_done >= threads_expected) {
          at_line(rec, "more thread records than the sample record's numberOfThreads (" +
                           std::to_string(threads_expected) + ")");
        }
        thread_fields t;
        bool tab = false;
        if (!parse_thread(l, t, tab)) {
          at_line(rec, "malformed thread record: " + quote(l));
          // Its frames and flag belong to it: one fault, not one per line.
          if (where != between) where = in_thread;
          stack_size = INT32_MAX;
          frames_done = 0;
          return;
        }
        if (tab) at_line(rec, "thread name holds a tab, which shifts the record's fields");
        {
          std::string_view f[4];
          split_fields(l, f, 4);
          if (f[2].find_first_of("abcdef") != std::string_view::npos)
            at_line(rec, "threadStateInHex in lower case: " + quote(f[2]));
        }
        thread_records++;
        threads.insert(std::string(t.name) + '\0' + std::to_string(t.id));
        stack_size = t.stack_size;
        frames_done = 0;
        if (where != between) where = in_thread;
        return;
      }
      case '%': {
        if (where != in_thread) {
          at_line(rec, "frame record outside a thread");
          return;
        }
        std::string_view f[3];
        int n = split_fields(l, f, 3);
        if (n != 3 || f[1].empty() || f[2].empty()) {
          at_line(rec, "malformed frame record: " + quote(l));
          return;
        }
        frame_records++;
        if (++frames_done == int64_t(stack_size) + 1)
          at_line(rec, "more frame records than the thread's threadStackSize (" + std::to_string(stack_size) + ")");
        return;
      }
      case '&':
        if (where != in_thread) {
          at_line(rec, "flag record outside a thread");
          return;
        }
        if (l != "&\ttrue" && l != "&\tfalse") at_line(rec, "flag record is neither true nor false: " + quote(l));
        threads_done++;
        where = in_pass;
        return;
      case '!': {
        if (where == between) {
          at_line(rec, "end record outside a pass");
          return;
        }
        if (where == in_thread) at_line(rec, "end record before the flag record of the last thread");
        int64_t t;
        if (!parse_i64(l.substr(2), t)) at_line(rec, "malformed end record: " + quote(l));
        if (threads_done != threads_expected)
          at_line(rec, "pass holds " + std::to_string(threads_done) + " threads, its sample record says " +
                           std::to_string(threads_expected));
        whole_passes++;
        where = between;
        return;
      }
      default: at_line(rec, "unknown record kind: " + quote(l));
    }
  }

  static std::string quote(std::string_view l) {
    if (l.size() > 80) return "\"" + printable(l.substr(0, 80)) + "...\"";
    return "\"" + printable(l) + "\"";
  }
};

}  // namespace

namespace {

// A body checked on its own, with the lines and bytes it covered.
struct checked_body {
  checker c;
  uint64_t lines = 0, bytes = 0, chunk = 0, chunk_offset = 0;
};

// The checker on several threads: each body on its own, merged into the
// checker of the pieces between the bodies in its place.
struct check_walk : parallel_walk {
  checker &c;
  explicit check_walk(checker &pieces_checker) : c(pieces_checker) {}
  void *open_reader(unsigned) override { return nullptr; }
  void close_reader(void *) override {}
  void *walk_body(void *, const char *text, size_t n, const block_view &chunk) override {
    auto *b = new checked_body;
    b->c.body = true;
    b->c.where = checker::between;
    b->chunk = chunk.chunk;
    b->chunk_offset = chunk.offset;
    single_block source;
    source.view = chunk;
    source.view.text = text;
    source.view.size = n;
    trace_reader unused;
    record_stream rs;
    records_begin(rs, unused);
    rs.next_block = &single_block::next;
    rs.next_block_ctx = &source;
    record rec;
    while (records_next(rs, rec) > 0) b->c.line(rec);
    b->lines = rs.line_no;
    b->bytes = rs.text_offset;
    return b;
  }
  void free_body(void *body) override { delete static_cast<checked_body *>(body); }
  void take_chunk(const block_view &chunk) override { checker::on_block(&c, chunk); }
  void merge_body(void *body, record_stream &pieces) override {
    const checked_body &b = *static_cast<checked_body *>(body);
    const uint64_t line = pieces.line_no, offset = pieces.text_offset;
    // The body's first line, a sample record, as it stands after the pieces.
    auto first = [&](std::string what) { c.add(fault{true, line + 1, offset, b.chunk, b.chunk_offset, what}); };
    if (c.where == checker::headers) {
      first(c.header_index == 0 ? "trace does not begin with the header records"
                                : "header record " + std::to_string(c.header_index + 1) + " is not the expected text");
    } else if (c.where == checker::in_pass || c.where == checker::in_thread) {
      first("sample record inside a pass (end record missing)");
    }
    for (fault f : b.c.listed) {
      f.line += line;
      f.text_offset += offset;
      c.add(std::move(f));
    }
    c.faults += b.c.faults - b.c.listed.size();
    c.passes += b.c.passes;
    c.whole_passes += b.c.whole_passes;
    c.thread_records += b.c.thread_records;
    c.frame_records += b.c.frame_records;
    c.threads.insert(b.c.threads.begin(), b.c.threads.end());
    c.where = b.c.where;
    c.threads_expected = b.c.threads_expected;
    c.threads_done = b.c.threads_done;
    c.stack_size = b.c.stack_size;
    c.frames_done = b.c.frames_done;
    pieces.line_no += b.lines;
    pieces.text_offset += b.bytes;
  }
  int walk_pieces(record_stream &pieces) override {
    record rec;
    int rc;
    while ((rc = records_next(pieces, rec)) > 0) c.line(rec);
    return rc;
  }
};

// One file checked, its report on standard output; its exit status.
int check_file(const std::string &path, unsigned jobs) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, path.c_str(), err)) {
    fprintf(stderr, "sptrace: %s\n", err.c_str());
    return kExitUnreadable;
  }
  checker c;
  int rc;
  if (jobs > 1 && r.file_size != UINT64_MAX) {
    check_walk walk(c);
    rc = read_in_parallel(r, jobs, walk);
  } else {
    record_stream rs;
    records_begin(rs, r);
    rs.on_block = &checker::on_block;
    rs.on_block_ctx = &c;
    record rec;
    while ((rc = records_next(rs, rec)) > 0) c.line(rec);
  }

  const bool damaged = rc < 0;
  if (damaged) {
    const container_fault &f = r.fault;
    c.add("chunk " + std::to_string(f.chunk) + " at file offset " + std::to_string(f.offset) + ": " +
          fault_name(f.kind) + ": " + f.detail);
  }
  const bool empty = !damaged && r.chunks == 0;
  if (c.where == checker::headers && r.text_bytes > 0) c.add("trace ends inside the header records");

  if (empty) {
    // The agent leaves an empty file when its process is killed before the
    // first chunk: a trace with no chunks, and nothing wrong with it.
    printf("%s: empty file: a trace with no chunks, no passes\nclean\n", printable(path).c_str());
    fflush(stdout);
    reader_close(r);
    return kExitOk;
  }
  printf("%s: %" PRIu64 " chunks (%" PRIu64 " empty), %" PRIu64 " bytes in chunks, %" PRIu64 " bytes of text\n",
         printable(path).c_str(), r.chunks, r.empty_chunks, r.compressed_bytes, r.text_bytes);
  printf("%" PRIu64 " passes (%" PRIu64 " whole), %" PRIu64 " thread records of %zu threads, %" PRIu64
         " frame records\n",
         c.passes, c.whole_passes, c.thread_records, c.threads.size(), c.frame_records);
  if (c.where == checker::in_pass || c.where == checker::in_thread)
    printf("note: the last pass is cut short, as when the agent is unloaded during a pass\n");
  if (c.faults == 0) {
    printf("clean\n");
  } else {
    printf("first fault: %s\n", fault_text(c.listed[0]).c_str());
    for (size_t i = 1; i < c.listed.size(); i++) printf("fault: %s\n", fault_text(c.listed[i]).c_str());
    printf("%" PRIu64 " %s\n", c.faults, c.faults == 1 ? "fault" : "faults");
  }
  fflush(stdout);
  reader_close(r);
  if (damaged && r.chunks == 0) return kExitUnreadable;
  return c.faults ? kExitFaults : kExitOk;
}

}  // namespace

int run_check(const options &o) {
  // Each file on its own; the worst status: unreadable, then faults.
  int status = kExitOk;
  const unsigned jobs = o.jobs ? o.jobs : default_jobs();
  for (const std::string &f : o.files) {
    const int s = check_file(f, jobs);
    if (s > status) status = s;
  }
  return status;
}

}  // namespace sptrace
