// trace_reader.cpp - chunks, blocks and record lines of a trace file.
#include "trace_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace sptrace {

namespace {

// The size queries load whole words from the header, so the chunk buffer keeps
// a few zeroed bytes after the chunk; the text buffer keeps one for safety.
constexpr size_t kPad = 16;

size_t read_bytes(trace_reader &r, void *dst, size_t n, bool &error) {
  size_t got = fread(dst, 1, n, r.file);
  if (got < n && ferror(r.file)) error = true;
  return got;
}

bool grow(unsigned char *&buf, size_t &cap, size_t need) {
  if (need <= cap) return true;
  // Grow geometrically but never past the largest size the format allows.
  size_t want = cap ? cap * 2 : 65536;
  if (want < need) want = need;
  auto *p = static_cast<unsigned char *>(realloc(buf, want));
  if (!p) return false;
  buf = p;
  cap = want;
  return true;
}

// The text buffer: its content need not survive a resize. Past a small
// size it gets room for the largest block at once, since blocks differ in
// size and only the pages a block fills count as memory in use. That room
// lies on 2 MiB boundaries and asks for huge pages: a fresh page costs the
// kernel about as much as the decoder takes to fill it, a huge page little
// more than a small one.
bool grow_text(unsigned char *&buf, size_t &cap, size_t need) {
  if (need <= cap) return true;
  constexpr size_t kHuge = size_t(2) << 20;
  size_t want = cap * 2 > need ? cap * 2 : need;
  if (want >= (size_t(1) << 20) && want < kMaxText + kPad) want = kMaxText + kPad;
  free(buf);
  buf = nullptr;
  cap = 0;
  void *p = nullptr;
  if (want >= kHuge) {
    if (posix_memalign(&p, kHuge, want) != 0) p = nullptr;
#ifdef MADV_HUGEPAGE
    if (p) madvise(p, want & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
  } else {
    p = malloc(want);
  }
  if (!p) return false;
  buf = static_cast<unsigned char *>(p);
  cap = want;
  return true;
}

int fail(trace_reader &r, fault_kind kind, uint64_t at, std::string detail) {
  r.fault.kind = kind;
  r.fault.offset = at;
  r.fault.chunk = r.chunks;
  r.fault.dropped = r.file_size != UINT64_MAX && r.file_size >= at ? r.file_size - at : 0;
  r.fault.detail = std::move(detail);
  return -1;
}

std::string num(uint64_t v) { return std::to_string(v); }

// The decoder state every reader owns; on failure the reader is closed again.
bool alloc_state(trace_reader &r, std::string &error) {
  r.state = static_cast<decompress_state *>(malloc(sizeof(decompress_state)));
  if (!r.state) {
    error = "out of memory";
    reader_close(r);
    return false;
  }
  return true;
}
}  // namespace

const char *fault_name(fault_kind k) {
  switch (k) {
    case fault_kind::none: return "none";
    case fault_kind::truncated_prefix: return "truncated length prefix";
    case fault_kind::truncated_chunk: return "truncated chunk";
    case fault_kind::chunk_too_long: return "chunk too long";
    case fault_kind::header_cut: return "block header cut short";
    case fault_kind::length_mismatch: return "block length differs from chunk length";
    case fault_kind::text_too_long: return "block size out of range";
    case fault_kind::decode_failed: return "block does not decode";
    case fault_kind::read_error: return "read error";
  }
  return "?";
}

bool reader_open(trace_reader &r, const char *path, std::string &error) {
  r = trace_reader{};
  r.path = path;
  if (std::strcmp(path, "-") == 0) {
    r.file = stdin;
    r.own_file = false;
  } else {
    r.file = fopen(path, "rb");
    if (!r.file) {
      error = std::string(path) + ": " + std::strerror(errno);
      return false;
    }
    r.own_file = true;
    struct stat st;
    if (fstat(fileno(r.file), &st) == 0 && S_ISREG(st.st_mode)) r.file_size = uint64_t(st.st_size);
  }
  return alloc_state(r, error);
}

bool reader_open_memory(trace_reader &r, const void *data, size_t size, std::string &error) {
  r = trace_reader{};
  r.path = "<memory>";
  // fmemopen refuses a size of 0 on some C libraries; an empty trace reads
  // from /dev/null instead, which ends at once just the same.
  r.file = size ? fmemopen(const_cast<void *>(data), size, "rb") : fopen("/dev/null", "rb");
  if (!r.file) {
    error = std::string("cannot open memory stream: ") + std::strerror(errno);
    return false;
  }
  r.own_file = true;
  r.file_size = size;
  return alloc_state(r, error);
}

namespace {
// The end of the file as it stands now, at or inside the chunk at offset at:
// a clean end, or in follow mode one to read again later. The stream goes
// back to the chunk's start and forgets the end it met.
int wait_for_more(trace_reader &r, uint64_t at, bool inside) {
  if (!r.follow) return 0;
  clearerr(r.file);
  if (fseeko(r.file, off_t(at), SEEK_SET) != 0) return fail(r, fault_kind::read_error, at, std::strerror(errno));
  r.waiting = inside;
  return 0;
}

// The next chunk's bytes from the file into buf, its block header checked
// against them; the counters are not advanced (see advance).
int read_raw(trace_reader &r, unsigned char *&buf, size_t &cap, raw_chunk &c) {
  if (r.fault.kind != fault_kind::none) return -1;
  if (!r.file) return 0;
  const uint64_t at = r.offset;
  unsigned char prefix[4];
  bool error = false;
  size_t got = read_bytes(r, prefix, 4, error);
  if (error) return fail(r, fault_kind::read_error, at, std::strerror(errno));
  if (got == 0) return wait_for_more(r, at, false);
  if (got < 4) {
    if (r.follow) return wait_for_more(r, at, true);
    return fail(r, fault_kind::truncated_prefix, at,
                "file ends " + num(got) + " bytes into a chunk's 4-byte length prefix");
  }
  const uint64_t n =
      uint64_t(prefix[0]) << 24 | uint64_t(prefix[1]) << 16 | uint64_t(prefix[2]) << 8 | uint64_t(prefix[3]);
  if (n > kMaxChunk)
    return fail(r, fault_kind::chunk_too_long, at,
                "length prefix " + num(n) + " exceeds the largest chunk, " + num(kMaxChunk));
  c = raw_chunk{};
  c.chunk = r.chunks;
  c.offset = at;
  c.length = n;
  if (n == 0) return 1;
  if (!grow(buf, cap, n + kPad)) return fail(r, fault_kind::read_error, at, "out of memory");
  got = read_bytes(r, buf, n, error);
  if (error) return fail(r, fault_kind::read_error, at, std::strerror(errno));
  if (got < n && r.follow) return wait_for_more(r, at, true);
  if (got < n)
    return fail(r, fault_kind::truncated_chunk, at,
                "chunk of " + num(n) + " bytes is cut after " + num(got) + " bytes");
  std::memset(buf + n, 0, kPad);
  c.block = buf;
  const size_t header = lzb_size_header(buf);
  if (n < header)
    return fail(r, fault_kind::header_cut, at,
                "chunk of " + num(n) + " bytes cannot hold its " + num(header) + "-byte block header");
  const size_t total = lzb_size_compressed(buf);
  if (total != n)
    return fail(r, fault_kind::length_mismatch, at,
                "block header gives " + num(total) + " bytes, chunk length is " + num(n));
  const size_t size = lzb_size_decompressed(buf);
  if (size == 0 || size > kMaxText)
    return fail(r, fault_kind::text_too_long, at,
                "block claims " + num(size) + " decoded bytes (1 to " + num(kMaxText) + " allowed)");
  c.size = size;
  return 1;
}

// The reader's counters once chunk c is served.
void advance(trace_reader &r, const raw_chunk &c) {
  r.waiting = false;
  r.offset = c.offset + 4 + c.length;
  r.chunks = c.chunk + 1;
  r.compressed_bytes += 4 + c.length;
  r.text_bytes += c.size;
  if (c.length == 0) r.empty_chunks++;
}

// One chunk from the file, decoded into r.text_buf.
int read_chunk(trace_reader &r, block_view &out) {
  raw_chunk c;
  const int rc = read_raw(r, r.chunk_buf, r.chunk_cap, c);
  if (rc <= 0) return rc;
  out = block_view{};
  out.chunk = c.chunk;
  out.offset = c.offset;
  out.chunk_length = c.length;
  if (!decode_raw_chunk(c, r.text_buf, r.text_cap, r.state, r.fault)) {
    r.fault.dropped = r.file_size != UINT64_MAX && r.file_size >= c.offset ? r.file_size - c.offset : 0;
    return -1;
  }
  advance(r, c);
  out.text = reinterpret_cast<const char *>(r.text_buf);
  out.size = c.size;
  out.flag_byte = c.length ? c.block[0] : 0;
  return 1;
}
}  // namespace

int reader_next_raw(trace_reader &r, unsigned char *&buf, size_t &cap, raw_chunk &c) {
  const int rc = read_raw(r, buf, cap, c);
  if (rc > 0) advance(r, c);
  return rc;
}

bool decode_raw_chunk(const raw_chunk &c, unsigned char *&text, size_t &text_cap, decompress_state *state,
                      container_fault &fault) {
  if (c.length == 0) return true;
  auto failed = [&](fault_kind kind, std::string detail) {
    fault.kind = kind;
    fault.offset = c.offset;
    fault.chunk = c.chunk;
    fault.detail = std::move(detail);
    return false;
  };
  if (!grow_text(text, text_cap, c.size + kPad)) return failed(fault_kind::read_error, "out of memory");
  // A valid block names only positions it has registered itself. A cleared
  // table makes a reference to any other slot a null pointer, which the
  // decoder rejects; left over, it could point into the previous block's
  // text in this same buffer, and a broken block would decode to text that
  // depends on what came before instead of being reported.
  std::memset(state, 0, sizeof *state);
  const size_t decoded = lzb_decompress(c.block, text, state);
  if (decoded != c.size)
    return failed(fault_kind::decode_failed,
                  "block of " + num(c.length) + " bytes does not decode to its " + num(c.size) + " bytes");
  return true;
}

// The worker owns a reader of its own (the file, the chunk buffer, the
// decoder state and the text buffer it decodes into); the caller's reader
// holds the other text buffer, the one whose block it works on, and gets the
// worker's counters and fault as each block is handed over, so it reads the
// same as a reader without a worker.
struct read_ahead {
  trace_reader w;
  unsigned char *held = nullptr;  // text buffer of the block the caller has
  size_t held_cap = 0;
  block_view view;
  int rc = 0;
  bool want = false, ready = false, quit = false, finished = false;
  std::mutex m;
  std::condition_variable cv;
  std::thread thread;

  void run() {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return want || quit; });
      if (quit) return;
      want = false;
      lk.unlock();
      block_view v;
      const int got = read_chunk(w, v);
      lk.lock();
      view = v;
      rc = got;
      ready = true;
      cv.notify_all();
    }
  }
  void request() {
    std::lock_guard<std::mutex> lk(m);
    want = true;
    cv.notify_all();
  }
};

bool reader_read_ahead(trace_reader &r) {
  if (r.ahead) return true;
  auto *a = new (std::nothrow) read_ahead;
  if (!a) return false;
  a->w = r;  // counters, path, size; the resources move below
  r.file = nullptr;
  r.own_file = false;
  r.chunk_buf = r.text_buf = nullptr;
  r.chunk_cap = r.text_cap = 0;
  r.state = nullptr;
  try {
    a->thread = std::thread([a] { a->run(); });
  } catch (...) {
    r.file = a->w.file;
    r.own_file = a->w.own_file;
    r.chunk_buf = a->w.chunk_buf;
    r.chunk_cap = a->w.chunk_cap;
    r.text_buf = a->w.text_buf;
    r.text_cap = a->w.text_cap;
    r.state = a->w.state;
    delete a;
    return false;
  }
  r.ahead = a;
  a->request();
  return true;
}

int reader_next(trace_reader &r, block_view &out) {
  read_ahead *a = r.ahead;
  if (!a) return read_chunk(r, out);
  if (r.fault.kind != fault_kind::none) return -1;
  if (a->finished) return 0;
  std::unique_lock<std::mutex> lk(a->m);
  a->cv.wait(lk, [&] { return a->ready; });
  a->ready = false;
  const int rc = a->rc;
  r.offset = a->w.offset;
  r.chunks = a->w.chunks;
  r.empty_chunks = a->w.empty_chunks;
  r.compressed_bytes = a->w.compressed_bytes;
  r.text_bytes = a->w.text_bytes;
  if (rc <= 0) {
    r.fault = a->w.fault;
    a->finished = rc == 0;
    return rc;
  }
  // The block just decoded goes to the caller; the buffer the caller gives
  // back with this call receives the next one.
  std::swap(a->w.text_buf, a->held);
  std::swap(a->w.text_cap, a->held_cap);
  out = a->view;
  out.text = reinterpret_cast<const char *>(a->held);
  a->want = true;
  a->cv.notify_all();
  return 1;
}

void reader_close(trace_reader &r) {
  if (read_ahead *a = r.ahead) {
    {
      std::lock_guard<std::mutex> lk(a->m);
      a->quit = true;
      a->cv.notify_all();
    }
    a->thread.join();
    r.file = a->w.file;
    r.own_file = a->w.own_file;
    r.chunk_buf = a->w.chunk_buf;
    r.state = a->w.state;
    r.text_buf = a->w.text_buf;
    free(a->held);
    delete a;
    r.ahead = nullptr;
  }
  if (r.file && r.own_file) fclose(r.file);
  r.file = nullptr;
  free(r.chunk_buf);
  free(r.text_buf);
  free(r.state);
  r.chunk_buf = r.text_buf = nullptr;
  r.state = nullptr;
  r.chunk_cap = r.text_cap = 0;
}

int finish_reader(const trace_reader &r, int walk_status) {
  if (walk_status >= 0 || r.fault.kind == fault_kind::none) return kExitOk;
  const container_fault &f = r.fault;
  std::string dropped =
      r.file_size == UINT64_MAX ? std::string("the rest of the input") : std::to_string(f.dropped) + " bytes";
  fprintf(stderr,
          "sptrace: %s: damaged chunk %" PRIu64 " at file offset %" PRIu64
          ": %s: %s\n"
          "sptrace: used the %" PRIu64 " whole chunks before it (%" PRIu64 " bytes of trace text); dropped %s\n",
          r.path.c_str(), f.chunk, f.offset, fault_name(f.kind), f.detail.c_str(), r.chunks, r.text_bytes,
          dropped.c_str());
  return r.chunks == 0 ? kExitUnreadable : kExitPartial;
}

// ---- records -------------------------------------------------------------

namespace {
// No record of the agent is longer than 999 bytes; a line spread over blocks
// without a line feed is kept only up to this many bytes, so that text with no
// line feeds at all cannot grow the carry without end.
constexpr size_t kMaxCarry = 1 << 20;

void append_capped(std::string &carry, const char *p, size_t n) {
  if (carry.size() < kMaxCarry) carry.append(p, std::min(n, kMaxCarry - carry.size()));
}
}  // namespace

void records_begin(record_stream &s, trace_reader &r) {
  s = record_stream{};
  s.reader = &r;
}

int records_next_slow(record_stream &s, record &out) {
  // A line handed out from the carry last time is finished with now.
  if (s.carry_served) {
    s.carry.clear();
    s.carry_served = false;
  }
  for (;;) {
    if (s.have_block && s.pos < s.block.size) {
      const char *base = s.block.text + s.pos;
      const size_t left = s.block.size - s.pos;
      const void *nl = std::memchr(base, '\n', left);
      if (nl) {
        const size_t len = static_cast<const char *>(nl) - base;
        out.chunk = s.block.chunk;
        out.chunk_offset = s.block.offset;
        out.joined = !s.carry.empty();
        if (s.carry.empty()) {
          out.line = std::string_view(base, len);
          out.text_offset = s.text_offset;
        } else {
          // The line began in an earlier block; its chunk fields stay those
          // of the block that holds its end, which is where a reader looks.
          out.text_offset = s.carry_start;
          append_capped(s.carry, base, len);
          out.line = s.carry;
          s.carry_served = true;
        }
        out.kind = out.line.empty() ? 0 : out.line[0];
        out.terminated = true;
        out.line_no = ++s.line_no;
        s.pos += len + 1;
        s.text_offset += len + 1;
        return 1;
      }
      // The block ends inside a line: keep its start for the next block.
      if (s.carry.empty()) {
        s.carry_start = s.text_offset;
        s.carry_chunk = s.block.chunk;
        s.carry_chunk_offset = s.block.offset;
      }
      append_capped(s.carry, base, left);
      s.pos = s.block.size;
      s.text_offset += left;
      continue;
    }
    if (s.at_end) {
      if (!s.carry.empty()) {
        out.line = s.carry;
        out.kind = out.line[0];
        out.terminated = false;
        out.joined = false;
        out.line_no = ++s.line_no;
        out.text_offset = s.carry_start;
        out.chunk = s.carry_chunk;
        out.chunk_offset = s.carry_chunk_offset;
        s.carry_served = true;  // hand the unterminated tail out once
        return 1;
      }
      return s.end_status == -1 ? -1 : 0;
    }
    const int rc = s.next_block ? s.next_block(s.next_block_ctx, s.block) : reader_next(*s.reader, s.block);
    if (rc <= 0) {
      s.at_end = true;
      s.end_status = rc;
      continue;
    }
    s.have_block = true;
    s.pos = 0;
    if (s.on_block) s.on_block(s.on_block_ctx, s.block);
  }
}

void records_resume(record_stream &s) {
  if (!s.at_end || s.end_status != 0 || !s.reader->follow) return;
  s.at_end = false;
  s.have_block = false;
  s.pos = 0;
}

// ---- fields --------------------------------------------------------------

int split_fields(std::string_view line, std::string_view *fields, int max) {
  int count = 0;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (count == max - 1 || tab == std::string_view::npos) {
      fields[count++] = line.substr(start);
      if (tab == std::string_view::npos) return count;
      // Count the remaining fields without storing them.
      int more = count;
      for (size_t p = tab; p != std::string_view::npos; p = line.find('\t', p + 1)) more++;
      return more;
    }
    fields[count++] = line.substr(start, tab - start);
    start = tab + 1;
  }
}

bool parse_i64(std::string_view s, int64_t &v) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == s.size() || s.size() - i > 19) return false;
  if (s[i] == '0' && s.size() - i > 1) return false;  // no leading zeros
  uint64_t acc = 0;
  for (; i < s.size(); i++) {
    unsigned d = unsigned(s[i]) - '0';
    if (d > 9) return false;
    acc = acc * 10 + d;
  }
  if (neg ? acc > uint64_t(INT64_MAX) + 1 : acc > uint64_t(INT64_MAX)) return false;
  v = neg ? int64_t(0 - acc) : int64_t(acc);
  return true;
}

bool parse_i32(std::string_view s, int32_t &v) {
  int64_t w;
  if (!parse_i64(s, w) || w < INT32_MIN || w > INT32_MAX) return false;
  v = int32_t(w);
  return true;
}

bool parse_hex_state(std::string_view s, uint32_t &v) {
  if (s.size() < 2 || s.size() > 9 || s.back() != 'h') return false;
  if (s[0] == '0' && s.size() > 2) return false;
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < s.size(); i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);  // not the agent's, but plain
    else
      return false;
    acc = acc << 4 | d;
  }
  v = acc;
  return true;
}

namespace {
// Fields of a record whose one free-text field (a name) sits between `before`
// fixed fields and `after` fixed fields: a name with tabs is joined back.
bool split_around_name(std::string_view line, int before, int after, std::string_view *fixed, std::string_view &name,
                       bool &name_has_tab) {
  size_t pos = 0;
  for (int i = 0; i < before; i++) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) return false;
    fixed[i] = line.substr(pos, tab - pos);
    pos = tab + 1;
  }
  size_t end = line.size();
  for (int i = 0; i < after; i++) {
    size_t tab = line.rfind('\t', end - 1);
    if (end == 0 || tab == std::string_view::npos || tab + 1 < pos) return false;
    fixed[before + after - 1 - i] = line.substr(tab + 1, end - tab - 1);
    end = tab;
  }
  if (end < pos) return false;
  name = line.substr(pos, end - pos);
  name_has_tab = name.find('\t') != std::string_view::npos;
  return true;
}
}  // namespace

bool parse_sample(std::string_view line, sample_fields &out, bool &name_has_tab) {
  // #  threads  trackerID  | trackerName |  0  time
  std::string_view f[5];
  std::string_view name;
  if (!split_around_name(line, 3, 2, f, name, name_has_tab)) return false;
  if (f[0] != "#" || f[3] != "0") return false;
  if (!parse_i32(f[1], out.threads) || out.threads < 0) return false;
  if (!parse_i64(f[2], out.tracker_id) || !parse_i64(f[4], out.time)) return false;
  out.tracker_name = name;
  return true;
}

bool parse_thread(std::string_view line, thread_fields &out, bool &name_has_tab) {
  // @  stackSize  stateHex  stateDec  | name |  id
  std::string_view f[5];
  std::string_view name;
  if (!split_around_name(line, 4, 1, f, name, name_has_tab)) return false;
  if (f[0] != "@") return false;
  int32_t dec;
  if (!parse_i32(f[1], out.stack_size) || out.stack_size < 0) return false;
  if (!parse_hex_state(f[2], out.state) || !parse_i32(f[3], dec) || uint32_t(dec) != out.state) return false;
  if (!parse_i64(f[4], out.id)) return false;
  out.name = name;
  return true;
}

}  // namespace sptrace
