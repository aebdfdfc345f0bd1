// Trace records and the trace buffer.
//
// The trace is text, one record per line, fields separated by single tabs,
// the first field one character giving the kind:
//   "$"  header records, three of them, at the very start of the trace
//   "#\t%d\t%lld\t%s\t0\t%lld\n"        sample: threads, tracker thread id and name, 0, time
//   "@\t%d\t%Xh\t%d\t%s\t%lld\n"        thread: frame count, state (hex, dec), name, id
//   "%%\t%s\t%s\n"                      frame: method name, declaring-class signature
//   "&\t%s\n"                           flag: "true" if any frame's class is Lzor/instrumentation
//   "!\t%lld\n"                         end of pass: time
// Records are formatted in place in `line` by hand-written conversions that
// give exactly the bytes of those printf formats, and copied once into
// `buffer` by appendLine. The one difference: a tab or a line feed inside a
// name or signature is written as a space, so a record is always one line of
// its fields.
#include <cstring>

#include "agent_state.h"

char buffer[kBufferCapacity];
int32_t bufferPosition;
char line[kLineCapacity];
int32_t lineLength;
int32_t charSize;
int32_t passStart;

namespace {
// Set while the rest of a pass is left out after the trace file was made
// anew in its middle; the next pass clears it.
bool droppingPass;
}  // namespace

namespace {

constexpr char kHeaderSample[] = "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n";
constexpr char kHeaderThread[] = "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n";
// The printf form of this one is "$\t%%\t...", which gives one "%".
constexpr char kHeaderFrame[] = "$\t%\tmethodName\tdeclaringClassName\n";

// Longest record, without its terminating NUL.
constexpr size_t kMaxRecord = kLineCapacity - 1;

inline char *put_text(char *p, const char *s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}

// Whether a word of eight bytes holds a tab or a line feed (a word has a
// zero byte exactly when (w - 0x01..) & ~w & 0x80.. is not zero).
inline bool word_has_tab_or_lf(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const uint64_t tab = w ^ (kOnes * '\t'), lf = w ^ (kOnes * '\n');
  return ((((tab - kOnes) & ~tab) | ((lf - kOnes) & ~lf)) & kHigh) != 0;
}

// Whether one of the n bytes at s is a tab or a line feed: eight at a time,
// the last word overlapping the one before, since names almost never hold
// one and this runs for every name of every pass.
inline bool has_tab_or_lf(const char *s, size_t n) {
  uint64_t w;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (s[i] == '\t' || s[i] == '\n') return true;
    return false;
  }
  for (size_t i = 0; i + 8 < n; i += 8) {
    memcpy(&w, s + i, 8);
    if (word_has_tab_or_lf(w)) return true;
  }
  memcpy(&w, s + n - 8, 8);
  return word_has_tab_or_lf(w);
}

// A text field: copied as it is, except that a tab or a line feed becomes a
// space, so that no name can end its field or its record early. The source
// is scanned, not the copy just stored.
inline char *put_field(char *p, const char *s, size_t n) {
  memcpy(p, s, n);
  if (has_tab_or_lf(s, n)) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] == '\t' || p[i] == '\n') p[i] = ' ';
  }
  return p + n;
}

inline char *put_char(char *p, char c) {
  *p = c;
  return p + 1;
}

// %lld / %d: decimal, leading "-" for negatives, no padding.
inline char *put_dec(char *p, int64_t v) {
  char tmp[20];
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *p++ = '-';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// %X of an unsigned 32-bit value: upper-case hex, no prefix, no padding.
inline char *put_hex(char *p, uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// Largest length <= max at which text s can be cut without splitting a
// modified-UTF-8 character (continuation bytes are 10xxxxxx).
inline size_t cut_point(const char *s, size_t max) {
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
  // A character outside the Basic Multilingual Plane is two 3-byte surrogates
  // in modified UTF-8 (ED A0-AF .., then ED B0-BF ..): never keep the first
  // half without the second.
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  if (max >= 3 && u[max] == 0xED && (u[max + 1] & 0xF0) == 0xB0 && u[max - 3] == 0xED && (u[max - 2] & 0xF0) == 0xA0)
    max -= 3;
  return max;
}

// Cuts the text of length *n to fit in room bytes.
inline void fit_one(const char *s, size_t *n, size_t room) {
  if (*n > room) *n = cut_point(s, room);
}

// Cuts the longer of two texts (and, if that is not enough, both) so that
// their lengths sum to at most room.
void fit_two(const char *a, size_t *na, const char *b, size_t *nb, size_t room) {
  if (*na + *nb <= room) return;
  bool a_longer = *na >= *nb;
  const char *ls = a_longer ? a : b;
  size_t *ln = a_longer ? na : nb;
  const char *ss = a_longer ? b : a;
  size_t *sn = a_longer ? nb : na;
  if (*sn <= room / 2) {
    fit_one(ls, ln, room - *sn);
  } else {
    fit_one(ls, ln, room - room / 2);
    fit_one(ss, sn, room / 2);
  }
}

// Copies the record of length n (already in line) into the trace buffer.
// When the buffer has no room for it, the passes already complete are
// written out as one chunk and the unfinished pass moves to the front; a
// single pass larger than the whole buffer is cut at this record boundary.
void append_line_of(int32_t n) {
  bool held = trace_lock();
  lineLength = n;
  if (droppingPass) {
    trace_unlock(held);
    return;
  }
  while (bufferPosition + n > kBufferCapacity) {
    bool emptied;
    if (passStart > 0) {
      emptied = write_chunk(passStart);
      int32_t rest = bufferPosition - passStart;
      memmove(buffer, buffer + passStart, static_cast<size_t>(rest));
      memset(buffer + rest, 0, static_cast<size_t>(kBufferCapacity - rest));
      bufferPosition = rest;
      passStart = 0;
    } else {
      emptied = write_chunk(bufferPosition);
      clear_buffer();
    }
    if (emptied) {
      restart_trace_text(true);
      trace_unlock(held);
      return;
    }
  }
  memcpy(buffer + bufferPosition, line, static_cast<size_t>(n) * static_cast<size_t>(charSize));
  bufferPosition += n;
  trace_unlock(held);
}

inline int32_t finish_line(char *end) {
  *end = '\0';
  return static_cast<int32_t>(end - line);
}

// Ends a record whose one free-text field, name, stands before the fixed
// fields already formatted in [tail, tail_end): the name is cut so that the
// record fits in 999 bytes.
int32_t finish_with_name(char *p, const char *name, const char *tail, const char *tail_end) {
  const size_t tail_n = static_cast<size_t>(tail_end - tail);
  size_t name_n = strlen(name);
  fit_one(name, &name_n, kMaxRecord - static_cast<size_t>(p - line) - tail_n);
  p = put_field(p, name, name_n);
  p = put_text(p, tail, tail_n);
  return finish_line(p);
}

}  // namespace

void appendLine() { append_line_of(static_cast<int32_t>(strlen(line))); }

void begin_pass() {
  bool held = trace_lock();
  passStart = bufferPosition;
  droppingPass = false;
  trace_unlock(held);
}

void discard_pass() {
  bool held = trace_lock();
  if (passStart < bufferPosition) {
    memset(buffer + passStart, 0, static_cast<size_t>(bufferPosition - passStart));
    bufferPosition = passStart;
  }
  trace_unlock(held);
}

void clear_buffer() {
  memset(buffer, 0, sizeof buffer);
  bufferPosition = 0;
  passStart = 0;
}

void restart_trace_text(bool in_pass) {
  clear_buffer();
  char *p = buffer;
  p = put_text(p, kHeaderSample, sizeof kHeaderSample - 1);
  p = put_text(p, kHeaderThread, sizeof kHeaderThread - 1);
  p = put_text(p, kHeaderFrame, sizeof kHeaderFrame - 1);
  bufferPosition = static_cast<int32_t>(p - buffer);
  passStart = bufferPosition;
  droppingPass = in_pass;
}

void append_header_records() {
  bool held = trace_lock();
  memcpy(buffer, kHeaderSample, sizeof kHeaderSample - 1);
  bufferPosition = sizeof kHeaderSample - 1;
  passStart = bufferPosition;
  trace_unlock(held);
  memcpy(line, kHeaderThread, sizeof kHeaderThread);
  appendLine();
  memcpy(line, kHeaderFrame, sizeof kHeaderFrame);
  appendLine();
}

// A record longer than 999 bytes would overflow line: its longest text field
// is cut (on a character boundary) so the record still fits and still ends
// in a line feed.
int32_t format_sample_record(int32_t threads, int64_t threadID, const char *threadName, int64_t time) {
  char *p = line;
  p = put_text(p, "#\t", 2);
  p = put_dec(p, threads);
  p = put_char(p, '\t');
  p = put_dec(p, threadID);
  p = put_char(p, '\t');
  char tail[48];
  char *t = put_text(tail, "\t0\t", 3);
  t = put_dec(t, time);
  t = put_char(t, '\n');
  return finish_with_name(p, threadName, tail, t);
}

int32_t format_thread_record(int32_t frames, uint32_t state, const char *name, int64_t threadID) {
  char *p = line;
  p = put_text(p, "@\t", 2);
  p = put_dec(p, frames);
  p = put_char(p, '\t');
  p = put_hex(p, state);
  p = put_text(p, "h\t", 2);
  p = put_dec(p, static_cast<int32_t>(state));
  p = put_char(p, '\t');
  char tail[32];
  char *t = put_char(tail, '\t');
  t = put_dec(t, threadID);
  t = put_char(t, '\n');
  return finish_with_name(p, name, tail, t);
}

int32_t format_frame_record(const char *methodName, const char *className) {
  size_t mn = strlen(methodName);
  size_t cn = strlen(className);
  fit_two(methodName, &mn, className, &cn, kMaxRecord - 4);
  char *p = line;
  p = put_text(p, "%\t", 2);
  p = put_field(p, methodName, mn);
  p = put_char(p, '\t');
  p = put_field(p, className, cn);
  p = put_char(p, '\n');
  return finish_line(p);
}

int32_t format_end_record(int64_t time) {
  char *p = line;
  p = put_text(p, "!\t", 2);
  p = put_dec(p, time);
  p = put_char(p, '\n');
  return finish_line(p);
}

void append_sample_record(int32_t threads, int64_t threadID, const char *threadName, int64_t time) {
  append_line_of(format_sample_record(threads, threadID, threadName, time));
}

void append_thread_record(int32_t frames, uint32_t state, const char *name, int64_t threadID) {
  append_line_of(format_thread_record(frames, state, name, threadID));
}

void append_frame_record(const char *methodName, const char *className) {
  append_line_of(format_frame_record(methodName, className));
}

void append_flag_record(bool flag) {
  char *p = line;
  p = flag ? put_text(p, "&\ttrue\n", 7) : put_text(p, "&\tfalse\n", 8);
  append_line_of(finish_line(p));
}

void append_end_record(int64_t time) { append_line_of(format_end_record(time)); }
