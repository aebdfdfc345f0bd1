/*
 * Turns a profiler output file back into checked passes for the tests. The bytes are first cut
 * into length-prefixed chunks and each block is decompressed; the caller then joins the chunk
 * texts and parses the result as tab-separated records. Joining comes first because the parser
 * wants the header just once, at the very start. Both stages return an empty string on success and
 * otherwise a message with the offset or record at fault, and may leave what was read before the
 * error in the output argument.
 */
#include "trace_decode.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lzblock.h"

namespace sptest {

// The three lines name the fields of the '#', '@' and '%' records in order; the '&' and '!'
// records that parse_trace also expects have no line here.
const char kHeaderText[] =
    "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n"
    "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n"
    "$\t%\tmethodName\tdeclaringClassName\n";

// A file that can't be opened gives an empty string, just like an empty file, so callers that care
// must check for themselves.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string decode_trace_bytes(const std::string &bytes, std::vector<Chunk> *chunks) {
  chunks->clear();
  static decompress_state state;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return "truncated length prefix at offset " + std::to_string(pos);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data()) + pos;
    // The prefix is big-endian: bytes 00 00 01 02 give 258.
    uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    pos += 4;
    Chunk c;
    c.length = n;
    // A zero length has no block after it and is kept as a chunk with empty text.
    if (n > 0) {
      if (bytes.size() - pos < n) return "truncated block at offset " + std::to_string(pos);
      const unsigned char *b = p + 4;
      // Every block is at least 12 bytes, so its whole header lies in the chunk.
      if (n < 12) return "block shorter than 12 bytes at offset " + std::to_string(pos);
      // The block states its own compressed size, which must agree with the prefix before the
      // decoder runs on it.
      if (lzb_size_compressed(b) != n)
        return "block header length " + std::to_string(lzb_size_compressed(b)) + " != chunk length " +
               std::to_string(n) + " at offset " + std::to_string(pos);
      size_t out_n = lzb_size_decompressed(b);
      c.text.resize(out_n);
      if (lzb_decompress(b, c.text.data(), &state) != out_n)
        return "block does not decode at offset " + std::to_string(pos);
      pos += n;
    }
    chunks->push_back(std::move(c));
  }
  return "";
}

std::string decode_trace_file(const std::string &path, std::vector<Chunk> *chunks) {
  // Opened here only to tell a missing file from an empty one, which would decode to zero chunks
  // without an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  return decode_trace_bytes(read_file(path), chunks);
}

namespace {

// Keeps empty fields and returns at least one element, so "a\t" gives "a" and "", and an empty
// line gives one empty field.
std::vector<std::string> split_tabs(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t t = s.find('\t', start);
    if (t == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, t - start));
    start = t + 1;
  }
}

bool parse_i64(const std::string &s, int64_t *v) {
  // 20 characters fit the longest value, -9223372036854775808.
  if (s.empty() || s.size() > 20) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  if (s[i] == '0' && s.size() > i + 1) return false;  // no leading zeros
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // strtoll reports overflow only through errno and doesn't clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char *end = nullptr;
  long long x = strtoll(s.c_str(), &end, 10);
  if (errno != 0) return false;
  *v = x;
  return true;
}

bool parse_i32(const std::string &s, int32_t *v) {
  int64_t x;
  if (!parse_i64(s, &x) || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

// Takes one to eight uppercase hex digits and a final 'h', without leading zeros: "400004h" gives
// 0x400004, while "04h" and "4" fail.
bool parse_hex(const std::string &s, uint32_t *v) {
  if (s.size() < 2 || s.size() > 9 || s.back() != 'h') return false;
  std::string d = s.substr(0, s.size() - 1);
  if (d[0] == '0' && d.size() > 1) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  *v = static_cast<uint32_t>(strtoul(d.c_str(), nullptr, 16));
  return true;
}

}  // namespace

// With allow_cut_end the text may stop between two records of its last pass, which is then stored
// with complete left unset; a line cut in the middle still fails.
std::string parse_trace(const std::string &text, bool allow_cut_end, Trace *trace) {
  trace->passes.clear();
  const size_t hl = strlen(kHeaderText);
  if (text.compare(0, hl, kHeaderText) != 0) return "trace does not start with the 175 header bytes";
  if (!text.empty() && text.back() != '\n') return "trace does not end with a line feed";
  std::vector<Record> records;
  size_t pos = hl;
  while (pos < text.size()) {
    // Always finds a line feed, since the text was checked to end with one.
    size_t nl = text.find('\n', pos);
    Record r;
    r.line = text.substr(pos, nl - pos);
    // The limit counts the line feed, so a line may hold 998 characters.
    if (r.line.size() + 1 > 999) return "record longer than 999 bytes: " + r.line.substr(0, 80);
    auto f = split_tabs(r.line);
    if (f[0].size() != 1) return "bad kind field: " + r.line.substr(0, 80);
    r.kind = f[0][0];
    r.fields.assign(f.begin() + 1, f.end());
    records.push_back(std::move(r));
    pos = nl + 1;
  }
  size_t i = 0;
  // Reads records[k], so call it only with an index below records.size().
  auto where = [&](size_t k) { return " (record " + std::to_string(k) + ": " + records[k].line.substr(0, 120) + ")"; };
  while (i < records.size()) {
    const Record &s = records[i];
    Pass p;
    if (s.kind != '#' || s.fields.size() != 5) return "expected a sample record" + where(i);
    if (!parse_i32(s.fields[0], &p.threads) || p.threads < 0) return "bad numberOfThreads" + where(i);
    if (!parse_i64(s.fields[1], &p.trackerThreadID)) return "bad threadID" + where(i);
    p.trackerName = s.fields[2];
    if (s.fields[3] != "0") return "currentEpisode is not 0" + where(i);
    if (!parse_i64(s.fields[4], &p.time)) return "bad currentTime" + where(i);
    ++i;
    bool cut = false;
    for (int32_t t = 0; t < p.threads; ++t) {
      if (i == records.size()) {
        cut = true;
        break;
      }
      const Record &tr = records[i];
      ThreadSample ts;
      if (tr.kind != '@' || tr.fields.size() != 5) return "expected a thread record" + where(i);
      if (!parse_i32(tr.fields[0], &ts.stackSize) || ts.stackSize < 0) return "bad threadStackSize" + where(i);
      if (!parse_hex(tr.fields[1], &ts.stateHex)) return "bad threadStateInHex" + where(i);
      if (!parse_i32(tr.fields[2], &ts.stateDec)) return "bad threadStateInDec" + where(i);
      // The decimal field is signed: 80000000h pairs with -2147483648, and the cast makes the two
      // comparable.
      if (static_cast<uint32_t>(ts.stateDec) != ts.stateHex) return "hex and decimal states differ" + where(i);
      ts.name = tr.fields[3];
      if (!parse_i64(tr.fields[4], &ts.id)) return "bad thread id" + where(i);
      ++i;
      while (i < records.size() && records[i].kind == '%') {
        if (records[i].fields.size() != 2) return "bad frame record" + where(i);
        ts.frames.emplace_back(records[i].fields[0], records[i].fields[1]);
        ++i;
      }
      // The cut fell before the flag record, so this sample is kept but its frames may be
      // incomplete.
      if (i == records.size()) {
        cut = true;
        p.samples.push_back(ts);
        break;
      }
      const Record &fl = records[i];
      if (fl.kind != '&' || fl.fields.size() != 1 || (fl.fields[0] != "true" && fl.fields[0] != "false"))
        return "expected a flag record" + where(i);
      ts.flag = fl.fields[0] == "true";
      // Fewer frames than the stated size are fine: a size of 200 with 128 frames passes, 129
      // frames with a size of 128 do not.
      if (static_cast<int64_t>(ts.frames.size()) > ts.stackSize)
        return "more frame records than threadStackSize" + where(i);
      p.samples.push_back(ts);
      ++i;
    }
    if (!cut) {
      // All announced threads are present but the end record is not, so the pass still counts as
      // cut.
      if (i == records.size()) {
        cut = true;
      } else {
        const Record &e = records[i];
        if (e.kind != '!' || e.fields.size() != 1 || !parse_i64(e.fields[0], &p.endTime))
          return "expected an end record" + where(i);
        p.complete = true;
        ++i;
      }
    }
    // A cut is set only once the records have run out, so no pass but the last can be incomplete.
    if (cut && !allow_cut_end) return "trace ends inside a pass";
    trace->passes.push_back(std::move(p));
  }
  return "";
}

}  // namespace sptest
