// trace_walk.h - passes of a trace as events, for the views.
//
// A pass is a sample record, per thread a thread record, its frame records and
// its flag record, and an end record. The walker hands these to a visitor as
// they stream by and never holds more than the current record. Damaged text
// (a name with a line feed splits its record; a cut or garbled line) costs as
// little as possible: a broken thread record or frame record drops that one
// thread and the walk picks up at the next thread, sample or end record; a
// broken sample record drops its pass up to the next sample record. Names with
// tabs are recovered, since each record has only one free-text field.
#ifndef SPTRACE_TRACE_WALK_H
#define SPTRACE_TRACE_WALK_H

#include <cstring>

#include "trace_reader.h"

namespace sptrace {

struct walk_counts {
  uint64_t passes = 0;         // sample records that parsed
  uint64_t thread_samples = 0; // threads closed by their flag record
  uint64_t dropped_threads = 0;
  uint64_t bad_lines = 0;      // lines that are no record or do not parse
};

// Visitor interface (all members required):
//   bool sample(const sample_fields &s)        pass starts; false skips its threads
//   bool thread(const thread_fields &t)        false skips this thread's frames
//   void frame(std::string_view key)           "method\tclassSignature"
//   size_t frame_region(const char *base, size_t left, uint64_t &lines)
//                                              may take all frame lines of the
//                                              thread at once from the block
//                                              bytes at base; returns the bytes
//                                              taken (lines: their count), or
//                                              SIZE_MAX to get them one by one
//                                              through frame()
//   void thread_end(bool instrumented)         the flag record closed the thread
//   void thread_dropped()                      the open thread was broken off
//   void end(int64_t time)                     end record of the pass
// Returns the status of records_next at the end: 0 clean, -1 damaged file.
// Offset in base of the flag record ("&\t" at a line start) that closes the
// frame records starting at base, or SIZE_MAX when the block holds none.
inline size_t find_flag_line(const char *base, size_t left) {
  if (left && base[0] == '&') return 0;
  // '&' is rare inside names, so this finds the flag record at once.
  for (size_t i = 1; i + 1 < left;) {
    const void *hit = std::memchr(base + i, '&', left - 1 - i);
    if (!hit) break;
    const size_t at = size_t(static_cast<const char *>(hit) - base);
    if (base[at - 1] == '\n' && base[at + 1] == '\t') return at;
    i = at + 1;
  }
  return SIZE_MAX;
}

// The frame records of a thread stand between its thread record and its flag
// record. Where they lie whole in the current block, the visitor may take them
// as one byte range (frame_region returns the bytes it took, SIZE_MAX for none).
template <class Visitor>
void take_region(record_stream &rs, Visitor &v) {
  if (!rs.have_block || !rs.carry.empty() || rs.pos >= rs.block.size) return;
  uint64_t lines = 0;
  const size_t len = v.frame_region(rs.block.text + rs.pos, rs.block.size - rs.pos, lines);
  if (len == SIZE_MAX) return;
  rs.pos += len;
  rs.text_offset += len;
  rs.line_no += lines;
}

template <class Visitor>
int walk_trace(record_stream &rs, Visitor &v, walk_counts &c) {
  enum { outside, in_pass, in_thread } where = outside;
  bool skip_pass = false;    // the visitor declined this pass
  bool want_frames = false;  // the visitor wants this thread's frames
  record rec;
  int rc;
  auto drop_thread = [&] {
    if (where == in_thread) {
      c.dropped_threads++;
      if (!skip_pass) v.thread_dropped();
      where = in_pass;
    }
  };
  while ((rc = records_next(rs, rec)) > 0) {
    std::string_view line = rec.line;
    if (line.size() < 2 || line[1] != '\t') {
      c.bad_lines++;
      drop_thread();
      continue;
    }
    switch (line[0]) {
      case '%':
        if (where != in_thread) break;
        if (want_frames) {
          std::string_view key = line.substr(2);
          if (key.empty() || !std::memchr(key.data(), '\t', key.size())) {
            c.bad_lines++;
            drop_thread();
            break;
          }
          v.frame(key);
        }
        break;
      case '@': {
        if (where == outside) break;
        drop_thread();
        if (skip_pass) break;
        thread_fields t;
        bool tab;
        if (!parse_thread(line, t, tab)) {
          c.bad_lines++;
          break;
        }
        where = in_thread;
        want_frames = v.thread(t);
        if (want_frames) take_region(rs, v);
        break;
      }
      case '&':
        if (where != in_thread) break;
        if (line == "&\ttrue" || line == "&\tfalse") {
          where = in_pass;
          c.thread_samples++;
          if (!skip_pass) v.thread_end(line[2] == 't');
        } else {
          c.bad_lines++;
          drop_thread();
        }
        break;
      case '#': {
        drop_thread();
        sample_fields s;
        bool tab;
        if (!parse_sample(line, s, tab)) {
          c.bad_lines++;
          where = outside;
          break;
        }
        c.passes++;
        where = in_pass;
        skip_pass = !v.sample(s);
        break;
      }
      case '!': {
        if (where == outside) break;
        drop_thread();
        int64_t t;
        if (parse_i64(line.substr(2), t)) {
          if (!skip_pass) v.end(t);
        } else {
          c.bad_lines++;
        }
        where = outside;
        break;
      }
      case '$':
        break;
      default:
        c.bad_lines++;
        drop_thread();
    }
  }
  drop_thread();
  return rc;
}

}  // namespace sptrace

#endif
