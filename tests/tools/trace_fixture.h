// trace_fixture.h - trace files written through the library's own compressor,
// the way the agent writes them, for the reader tests.
#ifndef SPTRACE_TEST_TRACE_FIXTURE_H
#define SPTRACE_TEST_TRACE_FIXTURE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

// One chunk: 4-byte big-endian length, then the block of text (nothing for
// empty text: the chunk 00 00 00 00).
std::string chunk(std::string_view text);

// A whole trace file: text cut into blocks after an end record ("!" line)
// once a block holds more than flush_at bytes, as the agent flushes after a
// pass; the rest goes into the last chunk. With final_empty, a chunk of
// length 0 follows, as the agent's unload writes when its buffer is empty.
std::string trace_file(std::string_view text, size_t flush_at, bool final_empty = false);

// File offsets at which the chunks of a well-formed trace file start, plus
// the file size at the end.
std::vector<size_t> chunk_starts(std::string_view file);

// Text of a small trace: header records, then passes built with the helpers below.
std::string header_records();
std::string sample(int threads, int64_t tracker_id, std::string_view tracker_name, int64_t time);
// A thread record with its frames (innermost first, "method\tLclass;" each)
// and its flag record.
std::string thread(int stack_size, uint32_t state, std::string_view name, int64_t id,
                   const std::vector<std::string> &frames, bool instrumented = false);
std::string end(int64_t time);

bool write_file(const std::string &path, std::string_view bytes);
std::string read_file(const std::string &path);

}  // namespace fixture

#endif
