// Unit tests of the agent's sources, without a JVM: start-up against a fake
// JVMTI/JNI function table, the record formatter against snprintf, the
// flush rule, the chunk writer and the handling of a full trace buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "agent_state.h"
#include "fake_jvm.h"
#include "temp_file.h"
#include "trace_decode.h"

extern "C" jint JNICALL Agent_OnLoad(JavaVM *vm, char *options, void *reserved);
extern "C" void JNICALL Agent_OnUnload(JavaVM *vm);
extern "C" jint JNICALL Agent_OnAttach(JavaVM *vm, char *options, void *reserved);

using namespace sptest;

namespace {

// Opens file as the agent's trace file, as the sampling thread would.
void open_trace(const TempFile &file) {
  foutput = fopen(file.c_str(), "wb+");
  ASSERT_NE(foutput, nullptr) << file.path();
}

// A copy of file's path that lasts as long as the test program: the writer
// keeps the pointer for its messages.
const char *lasting_path(const TempFile &file) {
  static std::deque<std::string> paths;
  return paths.emplace_back(file.path()).c_str();
}

// Closes the trace file, so that what was written can be read back.
void close_trace() {
  if (foutput) fclose(foutput);
  foutput = nullptr;
}

// The writer's state as vm_init leaves it, with real heap buffers.
void reset_agent() {
  static compress_state *state = static_cast<compress_state *>(malloc(sizeof(compress_state)));
  static unsigned char *block = static_cast<unsigned char *>(malloc(kBlockCapacity));
  jvmti = nullptr;
  agentLoaded.store(0);
  lock = nullptr;
  state_compress = state;
  compressed = block;
  shutdownFlag.store(0);
  unloadStarted.store(0);
  flushSeconds = 0;
  close_trace();
  clear_buffer();
  charSize = 1;
  lineLength = 0;
}

// Appends text as records of up to 999 bytes, straight into line.
void append_text(const std::string &record) {
  ASSERT_LT(record.size(), size_t(kLineCapacity));
  memcpy(line, record.c_str(), record.size() + 1);
  appendLine();
}

// Appends text, whole records each ending in a line feed, one record at a time.
void append_records(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at) + 1;
    append_text(text.substr(at, end - at));
    at = end;
  }
}

std::string buffer_text() { return std::string(buffer, size_t(bufferPosition)); }

bool buffer_all_zero() {
  for (int32_t i = 0; i < kBufferCapacity; ++i)
    if (buffer[i] != 0) return false;
  return true;
}

std::vector<Chunk> chunks_of(const std::string &path) {
  std::vector<Chunk> chunks;
  std::string err = decode_trace_file(path, &chunks);
  EXPECT_EQ(err, "");
  return chunks;
}

// Fills the buffer with whole 100-byte records up to exactly n bytes.
void fill_buffer_to(int32_t n) {
  std::string rec(99, 'r');
  rec += '\n';
  while (bufferPosition + 100 <= n) append_text(rec);
  if (n > bufferPosition) append_text(std::string(size_t(n - bufferPosition - 1), 's') + "\n");
  ASSERT_EQ(bufferPosition, n);
}

class AgentUnit : public testing::Test {
 protected:
  void SetUp() override {
    reset_fake();
    reset_agent();
  }
  void TearDown() override { reset_agent(); }
};

// ---- record formatting ----

TEST_F(AgentUnit, FormatterMatchesPrintfOnEdgeValues) {
  const int32_t i32[] = {0, 1, -1, 9, 10, 99, 100, -100, 123456789, INT_MIN, INT_MAX};
  const int64_t i64[] = {0, 1, -1, 10, -10, 1000000000000LL, -999999999999999LL, INT64_MIN, INT64_MAX, INT64_MIN + 1};
  const uint32_t states[] = {0, 1, 0xA, 0x10, 0x4, 0x15, 0x191, 0x400004, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFF};
  const char *names[] = {"", "main", "a b", "Reference Handler", "\xc3\xa9t\xc3\xa9"};
  char want[1000];
  for (int32_t a : i32)
    for (int64_t b : i64)
      for (const char *n : names) {
        snprintf(want, sizeof want, "#\t%d\t%lld\t%s\t0\t%lld\n", a, static_cast<long long>(b), n,
                 static_cast<long long>(~b));
        format_sample_record(a, b, n, ~b);
        ASSERT_STREQ(line, want);
      }
  for (int32_t a : i32)
    for (uint32_t s : states)
      for (int64_t b : i64) {
        snprintf(want, sizeof want, "@\t%d\t%Xh\t%d\t%s\t%lld\n", a, s, static_cast<int32_t>(s), "t",
                 static_cast<long long>(b));
        format_thread_record(a, s, "t", b);
        ASSERT_STREQ(line, want);
      }
  for (int64_t b : i64) {
    snprintf(want, sizeof want, "!\t%lld\n", static_cast<long long>(b));
    format_end_record(b);
    ASSERT_STREQ(line, want);
  }
  snprintf(want, sizeof want, "%%\t%s\t%s\n", "run", "Ljava/lang/Thread;");
  format_frame_record("run", "Ljava/lang/Thread;");
  EXPECT_STREQ(line, want);
}

// A tab or a line feed inside a name or signature is written as a space: each
// record stays one line of its own fields, whatever the VM or the tracker
// hands over.
TEST_F(AgentUnit, TabsAndLineFeedsInNamesBecomeSpaces) {
  struct Case {
    const char *raw, *written;
  };
  const Case cases[] = {
      {"x\t1\n%\tforged\tLevil/Forged;\n&\tfalse\n@\t1\t5h\t5\ty", "x 1 % forged Levil/Forged; & false @ 1 5h 5 y"},
      {"\t", " "},
      {"\n\n", "  "},
      {"a\tb\nc", "a b c"},
      {"\xc3\xa9\t\xe2\x82\xac\n", "\xc3\xa9 \xe2\x82\xac "},
      {"evil\tname\nx", "evil name x"},
      {"tail\r", "tail\r"},  // only tabs and line feeds end fields or records
      // At each place of the word-at-a-time scan: the last of a whole word,
      // the first after it, the last of an overlapping last word.
      {"abcdefg\t", "abcdefg "},
      {"abcdefgh\t", "abcdefgh "},
      {"abcdefghijklmno\n", "abcdefghijklmno "},
      {"abcdefghijklmnopq\tr", "abcdefghijklmnopq r"},
      {"\tbcdefghijklmnopqrstu", " bcdefghijklmnopqrstu"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
  };
  char want[1000];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.raw);
    snprintf(want, sizeof want, "#\t3\t7\t%s\t0\t9\n", c.written);
    format_sample_record(3, 7, c.raw, 9);
    EXPECT_STREQ(line, want);
    snprintf(want, sizeof want, "@\t2\t5h\t5\t%s\t11\n", c.written);
    format_thread_record(2, 5, c.raw, 11);
    EXPECT_STREQ(line, want);
    snprintf(want, sizeof want, "%%\t%s\tL%s;\n", c.written, c.written);
    std::string sig = std::string("L") + c.raw + ";";
    format_frame_record(c.raw, sig.c_str());
    EXPECT_STREQ(line, want);
  }
  // A name cut to fit is cut first; its tabs still become spaces.
  std::string long_name;
  while (long_name.size() < 3000) long_name += "ab\tc\n";
  int32_t n = format_thread_record(1, 5, long_name.c_str(), 1);
  std::string rec(line, size_t(n));
  EXPECT_LE(rec.size(), 999u);
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1);
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\t'), 5);
}

TEST_F(AgentUnit, LongRecordsAreCutToFitOnCharacterBoundaries) {
  std::string ascii(5000, 'n');
  std::string two_byte;
  for (int i = 0; i < 800; ++i) two_byte += "\xc3\xa9";  // 1600 bytes
  std::string three_byte;
  for (int i = 0; i < 600; ++i) three_byte += "\xe2\x82\xac";  // 1800 bytes
  // U+1F600 as the VM hands it over: a surrogate pair, 6 bytes of modified UTF-8.
  std::string astral;
  for (int i = 0; i < 300; ++i) astral += "\xed\xa0\xbd\xed\xb8\x80";  // 1800 bytes
  struct Case {
    const char *what;
    int32_t (*format)(const std::string &, const std::string &);
    std::string a, b;
  };
  auto sample = [](const std::string &a, const std::string &) {
    return format_sample_record(INT_MIN, INT64_MIN, a.c_str(), INT64_MIN);
  };
  auto thread = [](const std::string &a, const std::string &) {
    return format_thread_record(INT_MIN, 0xFFFFFFFFu, a.c_str(), INT64_MIN);
  };
  auto frame = [](const std::string &a, const std::string &b) { return format_frame_record(a.c_str(), b.c_str()); };
  const Case cases[] = {
      {"sample, ascii", sample, ascii, ""},
      {"sample, 2-byte", sample, two_byte, ""},
      {"thread, 3-byte", thread, three_byte, ""},
      {"thread, ascii", thread, ascii, ""},
      {"frame, long method", frame, ascii, "Lshort;"},
      {"frame, long class", frame, "m", "L" + three_byte + ";"},
      {"frame, both long", frame, two_byte, three_byte},
      {"sample, surrogate pairs", sample, astral, ""},
      {"sample, pairs after one byte", sample, "x" + astral, ""},
      {"sample, pairs after two bytes", sample, "xy" + astral, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int32_t n = c.format(c.a, c.b);
    std::string rec(line);
    ASSERT_EQ(int32_t(rec.size()), n);
    EXPECT_LE(rec.size(), 999u);
    EXPECT_GE(rec.size(), 990u);  // cut no more than needed (a character at most)
    EXPECT_EQ(rec.back(), '\n');
    // Every field is a prefix of the original, cut before a character's first byte.
    std::vector<std::string> fields;
    size_t s = 0;
    for (size_t t; (t = rec.find('\t', s)) != std::string::npos; s = t + 1) fields.push_back(rec.substr(s, t - s));
    fields.push_back(rec.substr(s, rec.size() - 1 - s));
    for (const std::string *orig : {&c.a, &c.b}) {
      if (orig->size() < 10) continue;
      bool found = false;
      for (auto &f : fields) {
        if (f.size() > 5 && orig->compare(0, f.size(), f) == 0) {
          found = true;
          EXPECT_TRUE(f.size() == orig->size() || (static_cast<unsigned char>((*orig)[f.size()]) & 0xC0) != 0x80);
          // Never the first half of a surrogate pair without the second.
          EXPECT_FALSE(f.size() >= 3 && static_cast<unsigned char>(f[f.size() - 3]) == 0xED &&
                       (static_cast<unsigned char>(f[f.size() - 2]) & 0xF0) == 0xA0);
        }
      }
      EXPECT_TRUE(found);
    }
  }
  // A short field next to a long one stays whole.
  format_frame_record(ascii.c_str(), "Ljava/lang/Object;");
  EXPECT_NE(std::string(line).find("\tLjava/lang/Object;\n"), std::string::npos);
}

TEST_F(AgentUnit, HeaderRecordsAreThe175Bytes) {
  append_header_records();
  EXPECT_EQ(bufferPosition, 175);
  EXPECT_EQ(buffer_text(), kHeaderText);
  EXPECT_EQ(lineLength, 34);
}

// ---- flush rule and chunks ----

// The flush rule at its boundaries: a flush is due above the threshold, or at
// unload whatever the fill; a due flush writes the whole buffer as one chunk
// (or, without a file, nothing) and leaves all of it zero.
TEST_F(AgentUnit, FlushRuleAtItsBoundaries) {
  struct Case {
    const char *what;
    int32_t fill;  // bytes of whole records in the buffer; -1: the three header records
    bool shutdown;
    bool file;
    bool flushes;
  };
  const Case cases[] = {
      {"exactly the threshold", kFlushThreshold, false, true, false},
      {"one byte over", kFlushThreshold + 1, false, true, true},
      {"two bytes over", kFlushThreshold + 2, false, true, true},
      {"due, without a file", kFlushThreshold + 50, false, false, true},
      {"unload, empty buffer: the chunk 00 00 00 00", 0, true, true, true},
      {"unload, the header records only", -1, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_agent();
    TempFile file("flush");
    if (c.file) open_trace(file);
    if (c.fill < 0) {
      append_header_records();
    } else {
      fill_buffer_to(c.fill);
    }
    std::string before = buffer_text();
    shutdownFlag.store(c.shutdown ? 1 : 0);
    handleBufferData();
    if (!c.flushes) {
      EXPECT_EQ(bufferPosition, c.fill);
      EXPECT_EQ(buffer_text(), before);
      EXPECT_EQ(ftell(foutput), 0);
      continue;
    }
    EXPECT_EQ(bufferPosition, 0);
    EXPECT_TRUE(buffer_all_zero());
    if (!c.file) continue;
    close_trace();
    auto chunks = chunks_of(file.path());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].text, before);
    EXPECT_EQ(int32_t(chunks[0].length), compressedSize);
    EXPECT_EQ(read_file(file.path()).size(), 4 + chunks[0].length);
    if (before.empty()) {
      EXPECT_EQ(read_file(file.path()), std::string("\0\0\0\0", 4));
    }
  }
}

// A clock the test sets, in place of the monotonic clock.
int64_t fakeNow;
int fake_clock(clockid_t, struct timespec *ts) {
  ts->tv_sec = time_t(fakeNow / 1000000000);
  ts->tv_nsec = long(fakeNow % 1000000000);
  return 0;
}

// The time rule: after a pass, a chunk is also due once flushSeconds have
// passed since the last chunk, or since the file was opened; any chunk, the
// size rule's too, starts a new period; 0 or less turns the rule off.
TEST_F(AgentUnit, FlushAfterFlushSecondsSinceTheLastChunk) {
  struct Step {
    double at;    // seconds on the fake clock
    bool big;     // the pass leaves the buffer above the threshold
    bool writes;  // a chunk is written after it
  };
  struct Case {
    const char *what;
    int32_t seconds;
    std::vector<Step> steps;  // the file opens at 100 s
  };
  const Case cases[] = {
      {"2 s",
       2,
       {{100.5, false, false},
        {101.999999999, false, false},
        {102, false, true},
        {103.9, false, false},
        {104, false, true},
        {110, false, true}}},
      {"a size flush starts a new period", 5, {{100.1, true, true}, {105, false, false}, {105.1, false, true}}},
      {"0: size only", 0, {{1000, false, false}, {5000, true, true}, {9000, false, false}}},
      {"negative: size only", -3, {{1000, false, false}}},
  };
  auto saved_clock = linux_clock_gettime;
  linux_clock_gettime = fake_clock;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_agent();
    TempFile file("time");
    const char *path = lasting_path(file);
    flushSeconds = c.seconds;
    fakeNow = 100000000000;
    open_trace_file(path);
    ASSERT_NE(foutput, nullptr);
    size_t chunks = 0;
    for (const Step &st : c.steps) {
      SCOPED_TRACE(st.at);
      fakeNow = int64_t(st.at * 1e9 + 0.5);
      if (st.big) fill_buffer_to(kFlushThreshold + 1);
      append_text("#\t1\t-1\t\t0\t5\n");
      append_text("!\t6\n");
      handleBufferData();
      EXPECT_EQ(bufferPosition == 0, st.writes);
      if (st.writes) ++chunks;
    }
    close_trace();
    EXPECT_EQ(chunks_of(file.path()).size(), chunks);
  }
  linux_clock_gettime = saved_clock;
  flushSeconds = 0;
}

TEST_F(AgentUnit, UnloadClosesFileAfterFinalChunk) {
  TempFile file("unload");
  open_trace(file);
  append_header_records();
  Agent_OnUnload(nullptr);
  EXPECT_EQ(foutput, nullptr);
  EXPECT_EQ(shutdownFlag.load(), 1);
  auto chunks = chunks_of(file.path());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, kHeaderText);
  // Later flushes find no file and write nothing.
  append_text("#\tlate\n");
  handleBufferData();
  EXPECT_EQ(bufferPosition, 0);
  EXPECT_EQ(read_file(file.path()).size(), 4 + chunks[0].length);
}

TEST_F(AgentUnit, UnloadWithoutFileChangesNothing) {
  append_header_records();
  Agent_OnUnload(nullptr);
  EXPECT_EQ(shutdownFlag.load(), 0);
  EXPECT_EQ(bufferPosition, 175);
  EXPECT_EQ(unloadStarted.load(), 1);
}

// A pass that does not fit in the room left: the passes before it go out as
// one chunk, and the unfinished pass moves to the front of the buffer.
TEST_F(AgentUnit, PassThatDoesNotFitMovesToFront) {
  TempFile file("overflow");
  open_trace(file);
  append_header_records();
  std::string rec = "%\t" + std::string(90, 'm') + "\tLx;\n";  // 97 bytes
  std::string written;
  // Whole passes up to just under the threshold.
  while (bufferPosition + 20000 < kFlushThreshold) {
    begin_pass();
    append_text("#\t1\t-1\t\t0\t5\n");
    for (int i = 0; i < 100; ++i) append_text(rec);
    append_text("!\t6\n");
    handleBufferData();
  }
  std::string complete = buffer_text();
  begin_pass();
  append_text("#\t1\t-1\t\t0\t7\n");
  std::string pass = "#\t1\t-1\t\t0\t7\n";
  while (pass.size() < 300000) {  // crosses the end of the buffer on the way
    append_text(rec);
    pass += rec;
  }
  // The complete passes went out whole; the pass in progress is at the front.
  EXPECT_EQ(buffer_text(), pass);
  EXPECT_EQ(passStart, 0);
  close_trace();
  auto chunks = chunks_of(file.path());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, complete);
}

// A single pass larger than the whole buffer is cut at a record boundary.
TEST_F(AgentUnit, PassLargerThanBufferIsCutAtRecordBoundary) {
  TempFile file("giant");
  open_trace(file);
  begin_pass();
  std::string all;
  std::string rec = "%\t" + std::string(900, 'q') + "\tLy;\n";
  for (int i = 0; bufferPosition + 0 < kBufferCapacity && all.size() < size_t(kBufferCapacity) + 50000; ++i) {
    std::string r = rec;
    r[2] = char('a' + i % 26);
    append_text(r);
    all += r;
  }
  std::string rest = buffer_text();
  close_trace();
  auto chunks = chunks_of(file.path());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_LE(chunks[0].text.size(), size_t(kBufferCapacity));
  EXPECT_EQ(chunks[0].text.back(), '\n');
  EXPECT_EQ(chunks[0].text + rest, all);
}

// A write that fails (here: a file size limit) is reported once, the partial
// chunk is cut off, and a later flush writes again from the last whole chunk.
TEST_F(AgentUnit, FailedWriteLeavesOnlyWholeChunks) {
  TempFile file("full");
  const std::string &path = file.path();
  const char *saved = lasting_path(file);
  signal(SIGXFSZ, SIG_IGN);
  open_trace_file(saved);
  ASSERT_NE(foutput, nullptr);
  // Incompressible text, so the block is about as large as the text.
  uint32_t x = 12345;
  auto noise = [&](size_t n) {
    std::string s;
    while (s.size() < n) {
      std::string r = "%\t";
      for (int i = 0; i < 90; ++i) {
        x = x * 1103515245 + 12345;
        r += char('A' + (x >> 16) % 58);
      }
      s += r + "\n";
    }
    return s;
  };
  shutdownFlag.store(1);
  std::string first = noise(20000), second = noise(200000), third = noise(30000);
  for (size_t i = 0; i < first.size(); i += 93) append_text(first.substr(i, 93));
  handleBufferData();
  long good = ftell(foutput);
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = rlim_t(good + 100000);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < second.size(); i += 93) append_text(second.substr(i, 93));
  handleBufferData();
  for (size_t i = 0; i < second.size(); i += 93) append_text(second.substr(i, 93));
  handleBufferData();
  std::string err = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(err.find("ERROR: writing the trace file " + path), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_file(path).size(), size_t(good));
  for (size_t i = 0; i < third.size(); i += 93) append_text(third.substr(i, 93));
  handleBufferData();
  close_trace();
  auto chunks = chunks_of(path);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, first);
  EXPECT_EQ(chunks[1].text, third);
}

// A first chunk that cannot be written (a full disk at start-up) leaves the
// file empty: the chunk written once there is room again must still start
// with the header records, followed by whole passes.
TEST_F(AgentUnit, FirstChunkThatFailsLeavesTheHeaderRecordsForTheNext) {
  enum When { kAfterAPass, kInsideAPass };
  const struct {
    const char *what;
    When when;
  } cases[] = {{"chunk after a pass", kAfterAPass}, {"chunk written because a pass did not fit", kInsideAPass}};
  const std::string pass = "#\t1\t-1\t\t0\t7\n@\t0\t5h\t5\tmain\t1\n&\tfalse\n!\t8\n";
  signal(SIGXFSZ, SIG_IGN);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_agent();
    TempFile file("first-fails");
    open_trace_file(lasting_path(file));
    ASSERT_NE(foutput, nullptr);
    append_header_records();
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1000;  // room for the captured message, not for a chunk
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    if (c.when == kAfterAPass) {
      begin_pass();
      fill_buffer_to(kFlushThreshold + 1);
      handleBufferData();
    } else {
      std::string rec = "%\t" + std::string(90, 'm') + "\tLx;\n";
      while (bufferPosition + 20000 < kFlushThreshold) {
        begin_pass();
        for (int i = 0; i < 100; ++i) append_text(rec);
        handleBufferData();
      }
      begin_pass();
      for (int i = 0; i < 2000; ++i) append_text("%\t" + std::string(200, 'q') + "\tLy;\n");
      append_text("!\t9\n");
      handleBufferData();
    }
    std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(err, "ERROR: writing the trace file " + file.path() + " failed: File too large\n");
    EXPECT_EQ(read_file(file.path()), "");
    begin_pass();
    append_records(pass);
    shutdownFlag.store(1);
    handleBufferData();
    close_trace();
    auto chunks = chunks_of(file.path());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].text == kHeaderText + pass)
        << chunks[0].text.size() << " bytes, starting: " << chunks[0].text.substr(0, 120);
  }
}

// A trace file deleted while open: after the next chunk the agent says so
// once and makes the file anew at its path, starting with the header records
// and then whole passes; at the final flush it only says so.
TEST_F(AgentUnit, DeletedTraceFileIsMadeAnewWithHeaderRecords) {
  enum When { kBetweenPasses, kInsideAPass, kAtTheFinalFlush };
  struct Case {
    const char *what;
    When when;
  };
  const Case cases[] = {
      {"chunk after a pass", kBetweenPasses},
      {"chunk written because a pass did not fit", kInsideAPass},
      {"final flush", kAtTheFinalFlush},
  };
  const std::string pass = "#\t1\t-1\t\t0\t7\n@\t0\t5h\t5\tmain\t1\n&\tfalse\n!\t8\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_agent();
    TempFile file("deleted");
    const char *saved = lasting_path(file);
    open_trace_file(saved);
    ASSERT_NE(foutput, nullptr);
    append_header_records();
    if (c.when == kInsideAPass) {
      // Whole passes up to just under the threshold, not yet flushed.
      std::string rec = "%\t" + std::string(90, 'm') + "\tLx;\n";
      while (bufferPosition + 20000 < kFlushThreshold) {
        begin_pass();
        for (int i = 0; i < 100; ++i) append_text(rec);
        handleBufferData();
      }
    } else {
      fill_buffer_to(kFlushThreshold + 1);
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    testing::internal::CaptureStderr();
    if (c.when == kAtTheFinalFlush) {
      shutdownFlag.store(1);
      handleBufferData();
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "ERROR: the trace file " + file.path() + " was deleted while it was being written\n");
      EXPECT_NE(access(file.c_str(), F_OK), 0) << "no new file at unload";
      continue;
    }
    begin_pass();
    if (c.when == kBetweenPasses) {
      handleBufferData();
    } else {
      // A pass larger than the room left: the passes before it go out, and
      // what is left of it is not written to the new file.
      for (int i = 0; i < 2000; ++i) append_text("%\t" + std::string(200, 'q') + "\tLy;\n");
      append_text("!\t9\n");
      handleBufferData();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: the trace file " + file.path() +
                                                          " was deleted while it was being written; writing it "
                                                          "anew at that path\n");
    EXPECT_EQ(buffer_text(), kHeaderText);
    EXPECT_EQ(read_file(file.path()), "");
    begin_pass();
    append_records(pass);
    shutdownFlag.store(1);
    handleBufferData();
    close_trace();
    auto chunks = chunks_of(file.path());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].text, kHeaderText + pass);
  }
}

// ---- start-up against the fake JVM ----

struct LoadCase {
  const char *what;
  jint get_env;
  jvmtiError get_caps, add_caps, callbacks, monitor;
  jint result;
  const char *message;  // stderr, exactly
};

TEST_F(AgentUnit, AgentOnLoadResultsAndMessages) {
  const LoadCase cases[] = {
      {"all succeed", JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_OK, ""},
      {"GetEnv fails", JNI_EVERSION, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_ERR,
       "ERROR: Unable to create jvmtiEnv, GetEnv failed, error=-3\n"},
      {"GetCapabilities fails", JNI_OK, JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE,
       JNI_OK, "ERROR: GetCapabilities failed, error=112\n"},
      {"AddCapabilities fails", JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NOT_AVAILABLE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE,
       JNI_ERR, "ERROR: AddCapabilities failed, error=98\n"},
      {"SetEventCallbacks fails", JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE,
       JNI_OK, ""},
      {"CreateRawMonitor fails", JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE,
       JVMTI_ERROR_OUT_OF_MEMORY, JNI_ERR, "ERROR: Unable to create raw monitor: 110\n"},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.what);
    FakeJvm &f = reset_fake();
    jvmti = nullptr;
    agentLoaded.store(0);
    lock = nullptr;
    f.get_env = c.get_env;
    f.get_capabilities = c.get_caps;
    f.add_capabilities = c.add_caps;
    f.set_event_callbacks = c.callbacks;
    f.create_raw_monitor = c.monitor;
    testing::internal::CaptureStderr();
    char options[] = "any=option";
    jint res = Agent_OnLoad(&f.vm, options, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(res, c.result);
    EXPECT_EQ(f.get_env_version, 0x30010166);
    if (c.get_env != JNI_OK) {
      EXPECT_EQ(f.add_capabilities_calls, 0);
      continue;
    }
    // Only the garbage-collection events capability is asked for.
    jvmtiCapabilities want{};
    want.can_generate_garbage_collection_events = 1;
    EXPECT_EQ(f.add_capabilities_calls, 1);
    EXPECT_EQ(memcmp(&f.added, &want, sizeof want), 0);
    if (c.add_caps != JVMTI_ERROR_NONE) continue;
    EXPECT_EQ(f.callbacks_size, 280);
    EXPECT_NE(f.callbacks.VMInit, nullptr);
    EXPECT_EQ(f.notification_calls, 1);
    EXPECT_EQ(f.notification_mode, JVMTI_ENABLE);
    EXPECT_EQ(f.notification_event, JVMTI_EVENT_VM_INIT);
    EXPECT_EQ(f.notification_thread, nullptr);
    EXPECT_STREQ(f.monitor_name, "lock");
  }
}

void *failing_malloc(size_t) { return nullptr; }
int mallocs_left;
void *malloc_then_fail(size_t n) { return mallocs_left-- > 0 ? malloc(n) : nullptr; }

TEST_F(AgentUnit, VmInitStartsThreadOrReportsFailure) {
  struct Case {
    const char *what;
    void *(*alloc)(size_t);
    int allocs_ok;
    jvmtiError run;
    const char *message;
    int run_calls;
  };
  const Case cases[] = {
      {"starts the thread", malloc, 0, JVMTI_ERROR_NONE, "", 1},
      {"RunAgentThread fails", malloc, 0, JVMTI_ERROR_INVALID_THREAD, "ERROR: RunAgentProc failed, err=10\n", 1},
      {"state allocation fails", failing_malloc, 0, JVMTI_ERROR_NONE,
       "ERROR: Unable to allocate the compression buffers, sampling disabled\n", 0},
      {"block allocation fails", malloc_then_fail, 1, JVMTI_ERROR_NONE,
       "ERROR: Unable to allocate the compression buffers, sampling disabled\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeJvm &f = reset_fake();
    jvmti = nullptr;
    agentLoaded.store(0);
    lock = nullptr;
    ASSERT_EQ(Agent_OnLoad(&f.vm, nullptr, nullptr), JNI_OK);
    state_compress = nullptr;
    compressed = nullptr;
    buffer[123] = 'z';
    bufferPosition = 999;
    charSize = 0;
    shutdownFlag.store(1);
    agent_malloc = c.alloc;
    mallocs_left = c.allocs_ok;
    testing::internal::CaptureStderr();
    f.run_agent_thread = c.run;
    f.callbacks.VMInit(&f.jvmti_env, &f.jni, nullptr);
    agent_malloc = malloc;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(f.run_agent_thread_calls, c.run_calls);
    if (c.run_calls == 0) {
      // Nothing may use the missing storage: no thread, nothing allocated.
      EXPECT_EQ(state_compress, nullptr);
      EXPECT_EQ(compressed, nullptr);
      continue;
    }
    EXPECT_NE(state_compress, nullptr);
    EXPECT_NE(compressed, nullptr);
    EXPECT_EQ(f.started, sampling_thread);
    EXPECT_EQ(f.priority, JVMTI_THREAD_MAX_PRIORITY);
    EXPECT_NE(f.started_thread, nullptr);
    EXPECT_EQ(bufferPosition, 0);
    EXPECT_EQ(buffer[123], 0);
    EXPECT_EQ(charSize, 1);
    EXPECT_EQ(shutdownFlag.load(), 0);
    free(state_compress);
    free(compressed);
  }
  reset_agent();
}

// Loading into a running VM: both stages at once, no VMInit callback, the
// same messages; a failure returns JNI_ERR and leaves the way open for a
// later attach; a load after a successful one starts nothing and says so.
TEST_F(AgentUnit, AgentOnAttachStartsTheSamplerOnceOrReportsFailure) {
  const std::string kSecond =
      "ERROR: the sampling agent is already loaded in this JVM; this load starts no second sampler\n";
  enum Before { kNothing, kLoaded, kAttached };
  struct Case {
    const char *what;
    Before before;
    jint jni_env, push_frame;
    jvmtiError add_caps, run;
    jint result;
    std::string message;
    int run_calls;  // RunAgentThread calls of the attach itself
  };
  const Case cases[] = {
      {"attaches", kNothing, JNI_OK, JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_OK, "", 1},
      {"after Agent_OnLoad", kLoaded, JNI_OK, JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_ERR, kSecond, 0},
      {"a second attach", kAttached, JNI_OK, JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_ERR, kSecond, 0},
      {"AddCapabilities fails", kNothing, JNI_OK, JNI_OK, JVMTI_ERROR_NOT_AVAILABLE, JVMTI_ERROR_NONE, JNI_ERR,
       "ERROR: AddCapabilities failed, error=98\n", 0},
      {"no JNIEnv", kNothing, JNI_EDETACHED, JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_ERR,
       "ERROR: Unable to get the JNIEnv, GetEnv failed, error=-2\n", 0},
      {"no local frame", kNothing, JNI_OK, JNI_ENOMEM, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JNI_ERR,
       "ERROR: Unable to start the sampling thread: no room for local references\n", 0},
      {"RunAgentThread fails", kNothing, JNI_OK, JNI_OK, JVMTI_ERROR_NONE, JVMTI_ERROR_INVALID_THREAD, JNI_ERR,
       "ERROR: RunAgentProc failed, err=10\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeJvm &f = reset_fake();
    jvmti = nullptr;
    lock = nullptr;
    agentLoaded.store(0);
    if (c.before == kLoaded) {
      ASSERT_EQ(Agent_OnLoad(&f.vm, nullptr, nullptr), JNI_OK);
    } else if (c.before == kAttached) {
      ASSERT_EQ(Agent_OnAttach(&f.vm, nullptr, nullptr), JNI_OK);
    }
    const int runs_before = f.run_agent_thread_calls, caps_before = f.add_capabilities_calls;
    f.get_jni_env = c.jni_env;
    f.push_local_frame = c.push_frame;
    f.add_capabilities = c.add_caps;
    f.run_agent_thread = c.run;
    f.notification_calls = 0;
    testing::internal::CaptureStderr();
    char options[] = "any=option";
    jint res = Agent_OnAttach(&f.vm, options, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(res, c.result);
    EXPECT_EQ(f.run_agent_thread_calls - runs_before, c.run_calls);
    EXPECT_EQ(f.push_local_frame_calls, f.pop_local_frame_calls) << "a local frame left pushed";
    if (c.before != kNothing) {
      // Nothing of the first load is touched.
      EXPECT_EQ(f.add_capabilities_calls, caps_before);
      continue;
    }
    EXPECT_EQ(f.notification_calls, 0) << "a live VM has no VMInit to wait for";
    EXPECT_EQ(f.callbacks.VMInit, nullptr);
    jvmtiCapabilities want{};
    want.can_generate_garbage_collection_events = 1;
    EXPECT_EQ(memcmp(&f.added, &want, sizeof want), 0);
    if (c.result == JNI_OK) {
      EXPECT_STREQ(f.monitor_name, "lock");
      EXPECT_EQ(f.started, sampling_thread);
      EXPECT_EQ(f.priority, JVMTI_THREAD_MAX_PRIORITY);
      EXPECT_NE(f.started_thread, nullptr);
      continue;
    }
    // A failed attach leaves the way open: the next one starts the sampler.
    FakeJvm &g = reset_fake();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Agent_OnAttach(&g.vm, nullptr, nullptr), JNI_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g.run_agent_thread_calls, 1);
  }
  reset_agent();
}

// A second Agent_OnLoad of the library (two -agentpath options) lets the VM
// start, but only the first one samples.
TEST_F(AgentUnit, SecondAgentOnLoadStartsNothing) {
  FakeJvm &f = reset_fake();
  ASSERT_EQ(Agent_OnLoad(&f.vm, nullptr, nullptr), JNI_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Agent_OnLoad(&f.vm, nullptr, nullptr), JNI_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: the sampling agent is already loaded in this JVM; this load starts no second sampler\n");
  EXPECT_EQ(f.add_capabilities_calls, 1);
  EXPECT_EQ(f.notification_calls, 1);
}

TEST_F(AgentUnit, TracePathRule) {
  struct Case {
    const char *dir, *nubo, *want;
  };
  const Case cases[] = {
      {"/tmp/d/", "0123456789", "/tmp/d/samplingOutput.txt"},
      {"/tmp/d/", "run-0123456789", "/tmp/d/run-samplingOutput.txt"},
      {"/tmp/d", "run-0123456789", "/tmp/drun-samplingOutput.txt"},
      {"", "abc", "samplingOutput.txt"},
      {"", "", "samplingOutput.txt"},
      {"x/",
       "\xc3\xa9"
       "0123456789",
       "x/\xc3\xa9samplingOutput.txt"},
  };
  for (const Case &c : cases) {
    char *p = build_trace_path(c.dir, c.nubo);
    EXPECT_STREQ(p, c.want);
    free(p);
  }
}

}  // namespace
