// Arbitrary bytes as a trace file: the container, the block headers against
// their chunks, the blocks and the record lines, as sptrace reads them. The
// reader must serve only whole chunks, keep every length it reports inside
// the input and its limits, and the record layer must hand out exactly the
// decoded text, line by line.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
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
  size_t frame_region(const char *, size_t, uint64_t &) { return SIZE_MAX; }
  void thread_end(bool) { threads++; }
  void thread_dropped() {}
  void end(int64_t) { ends++; }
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
  return 0;
}
