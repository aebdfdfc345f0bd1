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

#include <concepts>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "trace_reader.h"

namespace sptrace {

struct walk_counts {
  uint64_t passes = 0;          // sample records that parsed
  uint64_t thread_samples = 0;  // threads closed by their flag record
  uint64_t dropped_threads = 0;
  uint64_t bad_lines = 0;  // lines that are no record or do not parse
};

// Set bits of a 16-bit mask, inline: without the popcnt instruction in the
// build, __builtin_popcount is a library call.
inline unsigned count_bits16(unsigned x) {
#if defined(__POPCNT__)
  return unsigned(__builtin_popcount(x));
#else
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0f0fu;
  return (x + (x >> 8)) & 0x1fu;
#endif
}

// Offset in base of the first line that does not begin with "%\t" (base
// starts a line; frame records are the lines that do), with the number of
// lines before it in lines; SIZE_MAX when the block ends first, or too close
// to its end to see the two bytes. Sixteen bytes a step: a line feed whose
// next two bytes are not "%\t" ends the run.
inline size_t skip_frame_lines(const char *base, size_t left, uint64_t &lines) {
  if (left < 2) return SIZE_MAX;
  if (base[0] != '%' || base[1] != '\t') {
    lines = 0;
    return 0;
  }
  uint64_t n = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), pct = _mm_set1_epi8('%'), tab = _mm_set1_epi8('\t');
  // Line feeds are counted per byte lane (a lane's 0xff is -1), and the
  // lanes summed before any can pass 255.
  const __m128i zero = _mm_setzero_si128();
  __m128i per_lane = zero;
  unsigned steps = 0;
  auto lane_sum = [&] {
    const __m128i s = _mm_sad_epu8(per_lane, zero);
    return uint64_t(_mm_cvtsi128_si32(s)) + uint64_t(_mm_extract_epi16(s, 4));
  };
  for (; i + 18 <= left; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i + 2));
    const __m128i nl = _mm_cmpeq_epi8(v0, lf);
    const __m128i frame = _mm_and_si128(_mm_cmpeq_epi8(v1, pct), _mm_cmpeq_epi8(v2, tab));
    const unsigned stop = unsigned(_mm_movemask_epi8(_mm_andnot_si128(frame, nl)));
    if (stop) {
      const unsigned j = unsigned(__builtin_ctz(stop));
      const unsigned nl_mask = unsigned(_mm_movemask_epi8(nl));
      lines = n + lane_sum() + count_bits16(nl_mask & ((2u << j) - 1));
      return i + j + 1;
    }
    per_lane = _mm_sub_epi8(per_lane, nl);
    if (++steps == 255) {
      n += lane_sum();
      per_lane = zero;
      steps = 0;
    }
  }
  n += lane_sum();
#endif
  for (; i < left; i++) {
    if (base[i] != '\n') continue;
    n++;
    if (i + 2 >= left) return SIZE_MAX;
    if (base[i + 1] != '%' || base[i + 2] != '\t') {
      lines = n;
      return i + 1;
    }
  }
  return SIZE_MAX;
}

// Length of the flag record at base, line feed included ("&\ttrue\n" or
// "&\tfalse\n"), or 0; instrumented tells which.
inline size_t flag_line(const char *base, size_t left, bool &instrumented) {
  if (left >= 7 && std::memcmp(base, "&\ttrue\n", 7) == 0) {
    instrumented = true;
    return 7;
  }
  if (left >= 8 && std::memcmp(base, "&\tfalse\n", 8) == 0) {
    instrumented = false;
    return 8;
  }
  return 0;
}

// The visitor of walk_trace. It must take the three events every view needs:
//   bool sample(const sample_fields &s)   a pass starts; false skips its threads
//   bool thread(const thread_fields &t)   a thread starts; false skips its frames
//   void thread_end(bool instrumented)    its flag record closed the thread
template <class V>
concept trace_visitor = requires(V &v, const sample_fields &s, const thread_fields &t, bool flag) {
  { v.sample(s) } -> std::convertible_to<bool>;
  { v.thread(t) } -> std::convertible_to<bool>;
  v.thread_end(flag);
};

// Optional members, used where the visitor has them:
//   void frame(std::string_view key)   a frame record, "method\tclassSignature";
//                                      without it no thread's frames are read
template <class V>
concept takes_frames = requires(V &v, std::string_view key) {
  v.frame(key);
};
//   size_t frame_region(const char *base, size_t left, uint64_t &lines)
//       may take all frame records of the thread at once from the block bytes
//       at base; returns the bytes taken (lines: their count), or SIZE_MAX to
//       get them one by one through frame()
template <class V>
concept takes_frame_regions = takes_frames<V> && requires(V &v, const char *p, size_t n, uint64_t &l) {
  { v.frame_region(p, n, l) } -> std::same_as<size_t>;
};
//   void thread_dropped()              the open thread was broken off by damage
template <class V>
concept sees_dropped_threads = requires(V &v) {
  v.thread_dropped();
};
//   void end(int64_t time)             the end record of a pass it did not skip
template <class V>
concept sees_pass_ends = requires(V &v, int64_t time) {
  v.end(time);
};
// A visitor may also remember whole threads (thread record, frame records and
// flag record, as bytes) with what it made of them, and take a thread whose
// bytes it has seen before without the records being parsed again:
//   size_t repeat_thread(const char *base, size_t left, uint64_t &lines)
//       base starts a thread record; returns the bytes of the whole thread it
//       took (lines: their count), or 0
//   void thread_bytes(const char *p, size_t n, uint64_t lines)
//       the bytes of the thread that thread_end just closed
// What a visitor does with a thread must then depend on its bytes alone.
template <class V>
concept remembers_threads = requires(V &v, const char *p, size_t n, uint64_t &l) {
  { v.repeat_thread(p, n, l) } -> std::same_as<size_t>;
  v.thread_bytes(p, n, l);
};

// The frame records of a thread stand between its thread record and its flag
// record. Where they lie whole in the current block, the visitor may take them
// as one byte range (frame_region returns the bytes it took, SIZE_MAX for none).
// Where they are not wanted, they are passed over at once. Either way, true
// when the frame records were taken and the stream stands at the next line.
template <class Visitor>
bool take_region(record_stream &rs, Visitor &v, bool want_frames) {
  if (!rs.have_block || !rs.carry.empty() || rs.pos >= rs.block.size) return false;
  uint64_t lines = 0;
  const char *base = rs.block.text + rs.pos;
  const size_t left = rs.block.size - rs.pos;
  size_t len = SIZE_MAX;
  if (!want_frames) {
    len = skip_frame_lines(base, left, lines);
  } else {
    if constexpr (takes_frame_regions<Visitor>) len = v.frame_region(base, left, lines);
  }
  if (len == SIZE_MAX) return false;
  rs.pos += len;
  rs.text_offset += len;
  rs.line_no += lines;
  return true;
}

// Walks the passes of rs, handing them to v. Returns the status of
// records_next at the end: 0 clean, -1 damaged file.
template <trace_visitor Visitor>
int walk_trace(record_stream &rs, Visitor &v, walk_counts &c) {
  enum { outside, in_pass, in_thread } where = outside;
  bool skip_pass = false;    // the visitor declined this pass
  bool want_frames = false;  // the visitor wants this thread's frames
  // Start of the open thread's record in the current block, for thread_bytes.
  const char *thread_start = nullptr;
  uint64_t thread_chunk = 0, thread_line = 0;
  record rec;
  int rc;
  // The open thread closed with its flag record, whose line ends at end in
  // the current block.
  auto closed = [&](const char *end) {
    if constexpr (remembers_threads<Visitor>) {
      if (thread_start && thread_chunk == rs.block.chunk && end > thread_start)
        v.thread_bytes(thread_start, size_t(end - thread_start), rs.line_no - thread_line + 1);
    }
    thread_start = nullptr;
  };
  auto drop_thread = [&] {
    if (where == in_thread) {
      c.dropped_threads++;
      if constexpr (sees_dropped_threads<Visitor>)
        if (!skip_pass) v.thread_dropped();
      where = in_pass;
    }
  };
  for (;;) {
    if constexpr (remembers_threads<Visitor>) {
      if (where != outside && !skip_pass && rs.have_block && rs.carry.empty() && rs.pos < rs.block.size &&
          rs.block.text[rs.pos] == '@') {
        // As a thread record would: the open thread ends here.
        drop_thread();
        uint64_t lines = 0;
        const size_t n = v.repeat_thread(rs.block.text + rs.pos, rs.block.size - rs.pos, lines);
        if (n) {
          rs.pos += n;
          rs.text_offset += n;
          rs.line_no += lines;
          c.thread_samples++;
          continue;
        }
      }
    }
    if ((rc = records_next(rs, rec)) <= 0) break;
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
          if constexpr (takes_frames<Visitor>) v.frame(key);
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
        thread_start = rec.joined ? nullptr : line.data();
        thread_chunk = rec.chunk;
        thread_line = rec.line_no;
        want_frames = v.thread(t) && takes_frames<Visitor>;
        if (take_region(rs, v, want_frames)) {
          // The flag record that closes the thread, as under '&' below.
          bool instrumented;
          const size_t n = flag_line(rs.block.text + rs.pos, rs.block.size - rs.pos, instrumented);
          if (n) {
            rs.pos += n;
            rs.text_offset += n;
            rs.line_no++;
            where = in_pass;
            c.thread_samples++;
            v.thread_end(instrumented);
            closed(rs.block.text + rs.pos);
          }
        }
        break;
      }
      case '&':
        if (where != in_thread) break;
        if (line == "&\ttrue" || line == "&\tfalse") {
          where = in_pass;
          c.thread_samples++;
          if (!skip_pass) {
            v.thread_end(line[2] == 't');
            if (!rec.joined && rec.terminated) closed(line.data() + line.size() + 1);
          }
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
          if constexpr (sees_pass_ends<Visitor>)
            if (!skip_pass) v.end(t);
        } else {
          c.bad_lines++;
        }
        where = outside;
        break;
      }
      case '$': break;
      default: c.bad_lines++; drop_thread();
    }
  }
  drop_thread();
  return rc;
}

}  // namespace sptrace

#endif
