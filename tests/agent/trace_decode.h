// A small reader of trace files for the agent's tests: chunks of a 4-byte
// big-endian length and one lzblock block, decoded and split into records.
#ifndef SP_TESTS_AGENT_TRACE_DECODE_H
#define SP_TESTS_AGENT_TRACE_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace sptest {

struct Chunk {
  uint32_t length = 0;  // the length prefix
  std::string text;     // the decompressed block ("" for length 0)
};

// Reads every chunk of the file. Returns "" on success, else what is wrong
// (truncated prefix or block, a block whose header disagrees with its
// prefix, a block that does not decode).
std::string decode_trace_file(const std::string &path, std::vector<Chunk> *chunks);
std::string decode_trace_bytes(const std::string &bytes, std::vector<Chunk> *chunks);

std::string read_file(const std::string &path);

// The records of a trace: one per line, split at tabs.
struct Record {
  char kind = 0;
  std::vector<std::string> fields;  // fields after the kind
  std::string line;                 // the whole line, without its "\n"
};

struct ThreadSample {
  int32_t stackSize = 0;
  uint32_t stateHex = 0;
  int32_t stateDec = 0;
  std::string name;
  int64_t id = 0;
  std::vector<std::pair<std::string, std::string>> frames;  // method, class signature
  bool flag = false;
};

struct Pass {
  int32_t threads = 0;
  int64_t trackerThreadID = 0;
  std::string trackerName;
  int64_t time = 0;
  int64_t endTime = 0;
  bool complete = false;  // has its end record
  std::vector<ThreadSample> samples;
};

struct Trace {
  std::vector<Pass> passes;
};

// Parses the joined text: the three header records, then passes in the
// record grammar. A last pass without its end record is accepted only when
// allow_cut_end is set (a trace written out at unload mid-pass). Returns ""
// or the first violation, naming the line.
std::string parse_trace(const std::string &text, bool allow_cut_end, Trace *trace);

extern const char kHeaderText[];  // the 175 bytes of the three header records

}  // namespace sptest

#endif
