/*
 * Builds profiler trace files as text and reads their framing back. The record helpers return
 * tab-separated lines that callers concatenate. trace_file cuts that text after end records and
 * passes each piece through chunk, which compresses it behind a length prefix. chunk_starts walks
 * those prefixes without decompressing anything, so its offsets hold only for files framed this
 * way.
 */
#include "trace_fixture.h"

#include <cstdio>
#include <stdexcept>

#include "lzblock.h"

namespace fixture {

std::string chunk(std::string_view text) {
  std::string block(text.size() + LZB_MAX_OVERHEAD, '\0');
  compress_state state;
  // Empty text skips the compressor, so n == 0 means failure only when there was text to compress.
  size_t n = text.empty() ? 0 : lzb_compress(text.data(), block.data(), text.size(), &state);
  if (!text.empty() && n == 0) throw std::runtime_error("lzb_compress refused the text");
  std::string out;
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(block.data(), n);
  return out;
}

std::string trace_file(std::string_view text, size_t flush_at, bool final_empty) {
  std::string out;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    bool end_record = text.compare(pos, 2, "!\t") == 0;
    pos = next;
    // pos is already past the newline, so the end record stays in the block it closes. The
    // comparison is strict: with flush_at 4, a 4-byte block stays open and a 5-byte one is cut.
    if (end_record && pos - start > flush_at) {
      out += chunk(text.substr(start, pos - start));
      start = pos;
    }
  }
  if (start < text.size()) out += chunk(text.substr(start));
  if (final_empty) out += chunk("");
  return out;
}

std::vector<size_t> chunk_starts(std::string_view file) {
  std::vector<size_t> starts;
  size_t at = 0;
  while (at + 4 <= file.size()) {
    starts.push_back(at);
    auto b = [&](size_t i) { return size_t(static_cast<unsigned char>(file[at + i])); };
    // Bytes 00 00 01 2C give 256 + 44 = 300, so at moves on by 304. The unsigned cast in b keeps
    // bytes from 80h up from sign-extending.
    at += 4 + (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
  }
  starts.push_back(file.size());
  return starts;
}

std::string header_records() {
  return "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n"
         "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n"
         "$\t%\tmethodName\tdeclaringClassName\n";
}

std::string sample(int threads, int64_t tracker_id, std::string_view tracker_name, int64_t time) {
  return "#\t" + std::to_string(threads) + "\t" + std::to_string(tracker_id) + "\t" + std::string(tracker_name) +
         "\t0\t" + std::to_string(time) + "\n";
}

std::string thread(int stack_size, uint32_t state, std::string_view name, int64_t id,
                   const std::vector<std::string> &frames, bool instrumented) {
  char hex[16];
  snprintf(hex, sizeof hex, "%Xh", state);
  // The state appears twice, in hex and as signed decimal: C1h goes with 193, and 80000000h with
  // -2147483648.
  std::string s = "@\t" + std::to_string(stack_size) + "\t" + hex + "\t" + std::to_string(int32_t(state)) + "\t" +
                  std::string(name) + "\t" + std::to_string(id) + "\n";
  for (const std::string &f : frames) s += "%\t" + f + "\n";
  s += instrumented ? "&\ttrue\n" : "&\tfalse\n";
  return s;
}

std::string end(int64_t time) { return "!\t" + std::to_string(time) + "\n"; }

bool write_file(const std::string &path, std::string_view bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so the file is closed even after a short write, and its result catches
  // buffered bytes that failed to reach the file.
  return fclose(f) == 0 && ok;
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace fixture
