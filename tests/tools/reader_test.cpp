// Reader library: chunks, blocks and record lines, on trace files written
// through the library's own compressor, whole and damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trace_fixture.h"
#include "trace_reader.h"

using namespace sptrace;

namespace {

// A trace of `passes` passes, each with two threads; big enough in total to
// make several chunks with a small flush threshold.
std::string sample_text(int passes) {
  std::string t = fixture::header_records();
  for (int i = 0; i < passes; i++) {
    int64_t at = 1000000000LL + i * 1000000LL;
    t += fixture::sample(2, 7, "main", at);
    t += fixture::thread(3, 0x5, "worker-" + std::to_string(i % 3), 10 + i % 3,
                         {"compute\tLapp/Worker;", "run\tLjava/lang/Thread;"});
    t += fixture::thread(1, 0x191, "Finalizer", 3, {"wait\tLjava/lang/Object;"});
    t += fixture::end(at + 20000);
  }
  return t;
}

struct read_result {
  int status = 0;    // last result of reader_next
  std::string text;  // joined blocks
  uint64_t chunks = 0;
  container_fault fault;
};

read_result read_all(std::string_view file) {
  read_result out;
  trace_reader r;
  std::string err;
  EXPECT_TRUE(reader_open_memory(r, file.data(), file.size(), err)) << err;
  block_view b;
  while ((out.status = reader_next(r, b)) > 0) out.text.append(b.text, b.size);
  EXPECT_EQ(reader_next(r, b), out.status);  // the end, clean or not, stays put
  out.chunks = r.chunks;
  out.fault = r.fault;
  reader_close(r);
  return out;
}

std::vector<std::string> read_lines(std::string_view file, int &status) {
  std::vector<std::string> lines;
  trace_reader r;
  std::string err;
  EXPECT_TRUE(reader_open_memory(r, file.data(), file.size(), err)) << err;
  record_stream rs;
  records_begin(rs, r);
  record rec;
  uint64_t expect_offset = 0;
  while ((status = records_next(rs, rec)) > 0) {
    EXPECT_EQ(rec.line_no, lines.size() + 1);
    EXPECT_EQ(rec.text_offset, expect_offset);
    expect_offset += rec.line.size() + 1;
    lines.emplace_back(rec.line);
    if (!rec.terminated) lines.back() += "<no line feed>";
  }
  reader_close(r);
  return lines;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(std::string(text.substr(pos)) + "<no line feed>");
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

void put_be32(std::string &s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}

}  // namespace

TEST(TraceReader, WholeFileGivesBackTheTextChunkByChunk) {
  const std::string text = sample_text(400);
  const std::string file = fixture::trace_file(text, 4000, /*final_empty=*/true);
  const std::vector<size_t> starts = fixture::chunk_starts(file);
  ASSERT_GT(starts.size(), 6u);

  read_result r = read_all(file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.chunks, starts.size() - 1);  // the empty last chunk counts

  int status;
  EXPECT_EQ(read_lines(file, status), split_lines(text));
  EXPECT_EQ(status, 0);
}

TEST(TraceReader, EmptyFileAndLoneEmptyChunkAreCleanAndEmpty) {
  read_result r = read_all("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.chunks, 0u);
  r = read_all(std::string(4, '\0'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.chunks, 1u);
  EXPECT_EQ(r.text, "");
}

// Cut the file at every chunk boundary and at several places inside each
// chunk: every whole chunk before the cut is served, then the damage is
// reported at the offset of the cut chunk.
TEST(TraceReader, TruncationKeepsEveryWholeChunkBeforeIt) {
  const std::string text = sample_text(120);
  const std::string file = fixture::trace_file(text, 3000);
  const std::vector<size_t> starts = fixture::chunk_starts(file);
  ASSERT_GE(starts.size(), 4u);
  for (size_t c = 0; c + 1 < starts.size(); c++) {
    const size_t begin = starts[c], next = starts[c + 1];
    std::string expected_text;
    for (size_t k = 0; k < c; k++) expected_text += read_all(file.substr(starts[k], starts[k + 1] - starts[k])).text;
    // Cut at the boundary itself: a clean, shorter trace.
    read_result whole = read_all(file.substr(0, begin));
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.text, expected_text);
    for (size_t cut : {begin + 1, begin + 3, begin + 4, begin + 5, begin + 12, (begin + next) / 2, next - 1}) {
      SCOPED_TRACE("chunk " + std::to_string(c) + " cut at " + std::to_string(cut));
      read_result r = read_all(file.substr(0, cut));
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.text, expected_text);
      EXPECT_EQ(r.chunks, c);
      EXPECT_EQ(r.fault.offset, begin);
      EXPECT_EQ(r.fault.chunk, c);
      EXPECT_EQ(r.fault.dropped, cut - begin);
      EXPECT_EQ(r.fault.kind, cut - begin < 4 ? fault_kind::truncated_prefix : fault_kind::truncated_chunk);
    }
  }
}

// Hand-made damage to the second chunk; the first one always survives.
TEST(TraceReader, DamagedChunkIsReportedBeforeAnythingIsDecoded) {
  const std::string first = fixture::chunk(fixture::header_records());
  const std::string second = fixture::chunk(sample_text(3).substr(175));
  ASSERT_EQ(static_cast<unsigned char>(second[4]) & 2, 2) << "the fixture wants a long header";
  struct damage {
    const char *what;
    std::string chunk;
    fault_kind kind;
  };
  auto with = [&](auto edit) {
    std::string c = second;
    edit(c);
    return c;
  };
  const size_t n = second.size() - 4;
  const std::vector<damage> cases = {
      // length prefix above the largest block the agent writes
      {"prefix 10,100,401", with([](std::string &c) { put_be32(c, 0, 10100401); }), fault_kind::chunk_too_long},
      {"prefix FF FF FF FF", with([](std::string &c) { put_be32(c, 0, 0xFFFFFFFFu); }), fault_kind::chunk_too_long},
      // a chunk too short for its header: 2 bytes, flag byte says short header
      {"2-byte chunk", std::string("\0\0\0\2\x45\x0c", 6), fault_kind::header_cut},
      // long header (flag 0x47) in a 5-byte chunk
      {"long header cut", std::string("\0\0\0\5\x47\x05\0\0\0", 9), fault_kind::header_cut},
      // the header's total length one more / one less than the chunk
      {"total + 1", with([&](std::string &c) { c[5] = char(static_cast<unsigned char>(c[5]) + 1); }),
       fault_kind::length_mismatch},
      {"prefix - 1", with([&](std::string &c) {
         put_be32(c, 0, uint32_t(n - 1));
         c.pop_back();
       }),
       fault_kind::length_mismatch},
      // decoded size beyond the agent's trace buffer, and 0
      {"size 10,100,001", with([](std::string &c) {
         c[9] = char(0x21);
         c[10] = char(0x1D);
         c[11] = char(0x9A);
         c[12] = 0;
       }),
       fault_kind::text_too_long},
      {"size 0", with([](std::string &c) { c[9] = c[10] = c[11] = c[12] = 0; }), fault_kind::text_too_long},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.what);
    read_result r = read_all(first + d.chunk + first);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.text, fixture::header_records());
    EXPECT_EQ(r.fault.kind, d.kind) << r.fault.detail;
    EXPECT_EQ(r.fault.offset, first.size());
    EXPECT_EQ(r.fault.chunk, 1u);
  }
}

// Every single-bit flip in a small block, and in its length prefix: the reader
// either decodes a block of the size its header gives or reports damage at
// that chunk; the chunk before it is always served (ASan watches the rest).
TEST(TraceReader, EveryBitFlipIsSurvived) {
  const std::string first = fixture::chunk(fixture::header_records());
  const std::string second = fixture::chunk(sample_text(2).substr(175));
  int damaged = 0, decoded = 0;
  for (size_t byte = 0; byte < second.size(); byte++)
    for (int bit = 0; bit < 8; bit++) {
      std::string c = second;
      c[byte] = char(c[byte] ^ (1 << bit));
      read_result r = read_all(first + c);
      ASSERT_EQ(r.text.substr(0, 175), fixture::header_records());
      if (r.status < 0) {
        damaged++;
        EXPECT_EQ(r.fault.offset, first.size());
        EXPECT_EQ(r.text.size(), 175u);
      } else {
        decoded++;
      }
    }
  // Flips in the header and the prefix must all be caught; flips inside
  // literals decode to other text, which only the record grammar can tell.
  EXPECT_GT(damaged, 8 * 8);
  EXPECT_GT(decoded, 0);
}

// A block that names a hash slot it never registered is broken. The slot may
// still point into the previous block's text in the reader's buffer; the
// reader must report the block, not decode it from what came before.
TEST(TraceReader, BlockReferringToAnEarlierBlockIsDamage) {
  const std::string first = fixture::chunk("abc" + std::string(40, 'Z'));  // registers "abc" at 0
  const unsigned char block[] = {0x45, 21,   15,          // compressed, short header, 21 bytes, 15 decoded
                                 0x10, 0x00, 0x00, 0x80,  // control word: item 5 is a match
                                 'w',  'x',  'y',  'z',   // four literals
                                 0x71, 0x45,              // match: hash index 0x457 ("abc"), length 3, at position 4
                                 '1',  '2',  '3',  '4',  '5', '6', '7', '8'};
  const std::string second = std::string("\0\0\0\x15", 4) + std::string(reinterpret_cast<const char *>(block), 21);
  read_result r = read_all(first + second);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.fault.kind, fault_kind::decode_failed);
  EXPECT_EQ(r.fault.chunk, 1u);
  EXPECT_EQ(r.text, "abc" + std::string(40, 'Z'));
}

TEST(TraceReader, RandomBytesNeverCrash) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; i++) {
    std::string junk(rng() % 600, '\0');
    for (char &c : junk) c = char(rng());
    if (i % 3 == 0 && junk.size() >= 4) put_be32(junk, 0, uint32_t(junk.size() - 4));  // plausible prefix
    read_result r = read_all(junk);
    EXPECT_LE(r.text.size(), kMaxText);
    int status;
    read_lines(junk, status);
  }
}

// A line that runs across two blocks (the agent never writes one) is joined,
// and a last line without a line feed is handed out unterminated.
TEST(RecordStream, JoinsLinesAcrossBlocksAndKeepsAnUnterminatedTail) {
  const std::string text = fixture::header_records() + fixture::sample(1, 1, "x", 5);
  const std::string a = text.substr(0, 180), b = text.substr(180) + "!\t99";
  int status;
  std::vector<std::string> lines = read_lines(fixture::chunk(a) + fixture::chunk("") + fixture::chunk(b), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, split_lines(text + "!\t99"));
  EXPECT_EQ(lines.back(), "!\t99<no line feed>");
}

TEST(RecordFields, NamesWithTabsAreRecoveredFromTheFixedFields) {
  struct row {
    const char *line;
    bool ok;
    bool tab;
    const char *name;
  };
  const row samples[] = {
      {"#\t3\t42\tmain\t0\t123", true, false, "main"}, {"#\t3\t42\t\t0\t123", true, false, ""},  // empty tracker name
      {"#\t3\t42\ta\tb\t0\t123", true, true, "a\tb"},                                            // tab in the name
      {"#\t3\t42\tmain\t1\t123", false, false, ""},                                              // currentEpisode not 0
      {"#\t3\t42\tmain\t0", false, false, ""},                                                   // cut short
      {"#\t-1\t42\tmain\t0\t5", false, false, ""},  // negative thread count
      {"#\t3\t042\tmain\t0\t5", false, false, ""},  // leading zero
  };
  for (const row &r : samples) {
    SCOPED_TRACE(r.line);
    sample_fields s;
    bool tab = false;
    EXPECT_EQ(parse_sample(r.line, s, tab), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(s.tracker_name, r.name);
    EXPECT_EQ(tab, r.tab);
    EXPECT_EQ(s.tracker_id, 42);
    EXPECT_EQ(s.time, 123);
  }
  const row threads[] = {
      {"@\t12\t291h\t657\tpool-1\t30", true, false, "pool-1"},
      {"@\t0\t0h\t0\t\t-1", true, false, ""},
      {"@\t5\t400005h\t4194309\tweird\tname\t9", true, true, "weird\tname"},
      {"@\t5\t400005h\t4194308\tx\t9", false, false, ""},   // hex and decimal disagree
      {"@\t5\t0400005h\t4194309\tx\t9", false, false, ""},  // leading zero in hex
      {"@\t5\t5\t5\tx\t9", false, false, ""},               // no h
      {"@\t5\t5h\t5\tline", false, false, ""},              // cut by a line feed in the name
  };
  for (const row &r : threads) {
    SCOPED_TRACE(r.line);
    thread_fields t;
    bool tab = false;
    EXPECT_EQ(parse_thread(r.line, t, tab), r.ok);
    if (r.ok) {
      EXPECT_EQ(t.name, r.name);
      EXPECT_EQ(tab, r.tab);
    }
  }
  thread_fields t;
  bool tab;
  ASSERT_TRUE(parse_thread("@\t1\tFFFFFFFFh\t-1\tn\t2", t, tab));
  EXPECT_EQ(t.state, 0xFFFFFFFFu);
}
