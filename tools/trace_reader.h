// trace_reader.h - streaming reader of agent trace files.
//
// Three layers, each a stream, none holding more than the current block:
//   chunks  a trace file is a sequence of chunks, each a 4-byte big-endian
//           length N followed by N bytes of one block (N = 0: no block; the
//           agent writes that only as its last chunk, at unload).
//   blocks  each block decodes (lzb_decompress) to a piece of the trace text;
//           the pieces joined in file order are the text.
//   records the text is a sequence of tab-separated lines whose first field
//           gives the kind: '$' header, '#' sample, '@' thread, '%' frame,
//           '&' flag, '!' end. See docs/trace-format.md.
//
// Nothing in a file can make the reader allocate more than one chunk buffer of
// at most kMaxChunk bytes and one text buffer of at most kMaxText bytes: longer
// lengths are damage, as is any block header that disagrees with its chunk.
// After damage the reader stops; every whole chunk before it has been served.
#ifndef SPTRACE_TRACE_READER_H
#define SPTRACE_TRACE_READER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lzblock.h"
#include "trace_limits.h"

namespace sptrace {

// The agent's block buffer; no chunk it writes is longer.
inline constexpr size_t kMaxChunk = kBlockCapacity;
// The agent's trace buffer; no block it writes decodes to more.
inline constexpr size_t kMaxText = kBufferCapacity;

enum class fault_kind {
  none,
  truncated_prefix,  // 1 to 3 bytes after the last chunk
  truncated_chunk,   // the file ends inside a chunk's block
  chunk_too_long,    // length prefix above kMaxChunk
  header_cut,        // chunk shorter than the block header it starts
  length_mismatch,   // block header's total length differs from the chunk length
  text_too_long,     // block claims more than kMaxText decoded bytes (or 0)
  decode_failed,     // the block's token stream breaks the format
  read_error,        // the operating system failed a read
};

const char *fault_name(fault_kind k);

struct container_fault {
  fault_kind kind = fault_kind::none;
  uint64_t offset = 0;   // file offset of the damaged chunk's length prefix
  uint64_t chunk = 0;    // index of that chunk, from 0
  uint64_t dropped = 0;  // bytes of the file from offset to its end (if known)
  std::string detail;    // one line for people
};

// One decoded block, valid until the next reader_next call.
struct block_view {
  const char *text = nullptr;
  size_t size = 0;            // decoded bytes (0 for an empty chunk)
  uint64_t chunk = 0;         // index of its chunk, from 0
  uint64_t offset = 0;        // file offset of its chunk's length prefix
  uint64_t chunk_length = 0;  // N of the chunk
  unsigned flag_byte = 0;     // first byte of the block (0 for an empty chunk)
};

struct read_ahead;

struct trace_reader {
  FILE *file = nullptr;
  bool own_file = false;
  std::string path;
  uint64_t file_size = UINT64_MAX;  // UINT64_MAX when unknown (a pipe)
  uint64_t offset = 0;              // file offset of the next chunk
  uint64_t chunks = 0;              // chunks served so far
  uint64_t empty_chunks = 0;        // of which had N = 0
  uint64_t compressed_bytes = 0;    // file bytes of the chunks served
  uint64_t text_bytes = 0;          // decoded bytes served
  container_fault fault;            // set when reader_next returned -1
  // Follow mode (set before the first reader_next, without read-ahead): a
  // trace that grows. The end of the file inside a chunk or its prefix is
  // then not damage but a chunk still being written: reader_next returns 0,
  // and a later call reads it once it is whole.
  bool follow = false;
  bool waiting = false;  // the last reader_next stopped inside such a chunk (not at a chunk's end)

  unsigned char *chunk_buf = nullptr;
  size_t chunk_cap = 0;
  unsigned char *text_buf = nullptr;
  size_t text_cap = 0;
  decompress_state *state = nullptr;
  read_ahead *ahead = nullptr;  // see reader_read_ahead
};

// Opens a trace file ("-" is standard input). On failure returns false with
// the reason in error.
bool reader_open(trace_reader &r, const char *path, std::string &error);
// Reads a trace held in memory (for fuzzing and tests); data must outlive r.
bool reader_open_memory(trace_reader &r, const void *data, size_t size, std::string &error);
// Next block: 1 with out filled, 0 at the clean end of the file, -1 on damage
// (r.fault says what and where; later calls return -1 again).
int reader_next(trace_reader &r, block_view &out);
void reader_close(trace_reader &r);
// From now on a second thread reads and decodes the next chunk while the
// caller works on the block reader_next returned last: two text buffers in
// place of one. reader_next serves the same blocks, counters and faults, in
// the same order, as without it. Call it once, before the first reader_next;
// false (and the reader stays as it was) when no thread can be started.
bool reader_read_ahead(trace_reader &r);

// For readers that decode chunks on several threads: the next chunk's bytes,
// its block header checked against them, read into buf (grown as needed; c.block
// points there) without being decoded. 1 with c
// filled, 0 at the clean end, -1 on damage (r.fault). The counters count the
// chunk as served. Not with reader_read_ahead.
struct raw_chunk {
  const unsigned char *block = nullptr;  // nullptr for an empty chunk
  uint64_t chunk = 0;                    // index, from 0
  uint64_t offset = 0;                   // file offset of its length prefix
  uint64_t length = 0;                   // N of the chunk
  size_t size = 0;                       // decoded bytes its header claims
};
int reader_next_raw(trace_reader &r, unsigned char *&buf, size_t &cap, raw_chunk &c);
// Decodes c's block into text (grown as needed, to at most kMaxText and a
// little room) with state; false with fault filled when it does not decode.
bool decode_raw_chunk(const raw_chunk &c, unsigned char *&text, size_t &text_cap, decompress_state *state,
                      container_fault &fault);

// One record line, without its line feed. The bytes stay valid until the next
// call of records_next.
struct record {
  std::string_view line;
  char kind = 0;              // first byte of the line (0 for an empty line)
  bool terminated = true;     // false only for a last line without line feed
  bool joined = false;        // the line began in an earlier block
  uint64_t line_no = 0;       // from 1
  uint64_t text_offset = 0;   // offset of the line in the joined text
  uint64_t chunk = 0;         // chunk that holds the line's first byte
  uint64_t chunk_offset = 0;  // file offset of that chunk
};

// Splits the blocks of a reader into record lines. A line split across two
// blocks (the agent never does that) is joined in a carry buffer.
struct record_stream {
  trace_reader *reader = nullptr;
  block_view block;
  size_t pos = 0;
  bool have_block = false;
  bool at_end = false;
  int end_status = 0;  // 0 clean end, -1 damage
  uint64_t line_no = 0;
  uint64_t text_offset = 0;  // offset of block.text[pos] in the joined text
  uint64_t carry_start = 0;  // text offset, chunk and its file offset where the carry began
  uint64_t carry_chunk = 0;
  uint64_t carry_chunk_offset = 0;
  std::string carry;          // start of a line that continues in the next block
  bool carry_served = false;  // the last record handed out was the carry
  // Called with each block as it is read (for checks that look at chunks);
  // set after records_begin.
  void (*on_block)(void *ctx, const block_view &b) = nullptr;
  void *on_block_ctx = nullptr;
  // Where the blocks come from, when not from reader (set after
  // records_begin): returns as reader_next does.
  int (*next_block)(void *ctx, block_view &out) = nullptr;
  void *next_block_ctx = nullptr;
};

void records_begin(record_stream &s, trace_reader &r);
// A block source (record_stream::next_block) that serves one block of text.
struct single_block {
  block_view view;
  bool served = false;
  static int next(void *ctx, block_view &out) {
    auto *b = static_cast<single_block *>(ctx);
    if (b->served) return 0;
    b->served = true;
    out = b->view;
    return 1;
  }
};
// After records_next returned 0 on a reader in follow mode: the next
// records_next reads on from where the reader stopped (the chunks that
// landed since). The agent ends every chunk at a line's end, so no line is
// left half read there.
void records_resume(record_stream &s);
// 1 with a record, 0 at the clean end, -1 when the file is damaged (the
// records before the damage have all been returned; see reader->fault).
int records_next_slow(record_stream &s, record &out);
// The common case, a whole line inside the current block, inline.
inline int records_next(record_stream &s, record &out) {
  if (s.have_block && !s.carry_served && s.carry.empty() && s.pos < s.block.size) {
    const char *base = s.block.text + s.pos;
    const void *nl = std::memchr(base, '\n', s.block.size - s.pos);
    if (nl) {
      const size_t len = size_t(static_cast<const char *>(nl) - base);
      out.line = std::string_view(base, len);
      out.kind = len ? base[0] : 0;
      out.terminated = true;
      out.joined = false;
      out.line_no = ++s.line_no;
      out.text_offset = s.text_offset;
      out.chunk = s.block.chunk;
      out.chunk_offset = s.block.offset;
      s.pos += len + 1;
      s.text_offset += len + 1;
      return 1;
    }
  }
  return records_next_slow(s, out);
}

// ---- how a read ended ----------------------------------------------------

// Exit statuses of sptrace, which every reading command returns.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFaults = 1;      // check found faults
inline constexpr int kExitUnreadable = 2;  // no file, or not one whole chunk
inline constexpr int kExitPartial = 3;     // damaged file: result from the chunks before the damage
inline constexpr int kExitUsage = 64;

// Ends a read by the state of its reader: prints the damage (if any) on
// standard error, with the file's name, and returns the exit status.
int finish_reader(const trace_reader &r, int walk_status);

// ---- record fields -------------------------------------------------------

// Splits line into at most max fields at tabs; returns the number of fields
// the line has (which may exceed max; the last stored field then holds the rest).
int split_fields(std::string_view line, std::string_view *fields, int max);

bool parse_i64(std::string_view s, int64_t &v);  // decimal, optional '-'
bool parse_i32(std::string_view s, int32_t &v);
bool parse_hex_state(std::string_view s, uint32_t &v);  // "1A2h" (lower case taken too)

struct sample_fields {
  int32_t threads = 0;
  int64_t tracker_id = 0;
  std::string_view tracker_name;
  int64_t time = 0;
};
struct thread_fields {
  int32_t stack_size = 0;
  uint32_t state = 0;
  std::string_view name;
  int64_t id = 0;
};

// Parse the fields of a sample or thread record. The name is the one free
// text field; a name holding tabs (the agent writes names unchanged) is
// recovered by taking the fixed fields from both ends. names_with_tabs tells
// whether that happened.
bool parse_sample(std::string_view line, sample_fields &out, bool &name_has_tab);
bool parse_thread(std::string_view line, thread_fields &out, bool &name_has_tab);

// The three header records that open every trace.
inline constexpr std::string_view kHeaderSample =
    "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime";
inline constexpr std::string_view kHeaderThread =
    "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID";
inline constexpr std::string_view kHeaderFrame = "$\t%\tmethodName\tdeclaringClassName";

}  // namespace sptrace

#endif
