// The pprof and speedscope encoders and the call tree. The pprof message is
// read back with libprotobuf's code generated from pprof's own profile.proto,
// and the gzip stream with zlib's inflate, so neither side checks itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "call_tree.h"
#include "pprof_export.h"
#include "profile.pb.h"
#include "speedscope_export.h"

namespace {

using perftools::profiles::Profile;

// Inflates a whole gzip stream in 4096-byte pieces. A truncated or corrupt input makes inflate
// return something other than Z_OK, which ends the loop, and the Z_STREAM_END check then fails the
// test.
std::string gunzip(const std::string &gz) {
  z_stream z{};
  // 15 selects the largest window (32 KB) and the added 16 makes zlib accept only a gzip wrapper,
  // so a bare zlib or raw deflate stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  z.avail_in = uInt(gz.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef *>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Must run before rc is tested: the call that returns Z_STREAM_END usually delivers the last
    // bytes too.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(Gzip, RoundTripsEmptySmallAndLarge) {
  std::string large;
  // About 2.7 MB of repeating text, so the gunzip loop has to go round many times.
  for (int i = 0; i < 300000; i++) large += "frame" + std::to_string(i % 977) + ";";
  for (const std::string &in : {std::string(), std::string("x"), large}) {
    std::string gz;
    ASSERT_TRUE(sptrace::gzip_compress(in, gz));
    // An assert rather than an expect, because the next lines index into gz.
    ASSERT_GE(gz.size(), 18u);  // gzip header and trailer
    // The casts matter where char is signed: 0x8b would otherwise compare as a negative number.
    EXPECT_EQ(uint8_t(gz[0]), 0x1f);
    EXPECT_EQ(uint8_t(gz[1]), 0x8b);
    EXPECT_EQ(gunzip(gz), in);
  }
}

// Two threads, three stacks; the second sample of main repeats the first's
// stack and labels and must merge with it.
TEST(Pprof, MessageReadsBackWithLibprotobuf) {
  sptrace::pprof_writer w;
  const uint64_t work = w.location("app/Main.work", "app/Main");
  const uint64_t main_ = w.location("app/Main.main", "app/Main");
  const uint64_t run = w.location("java/lang/Thread.run", "java/lang/Thread");
  EXPECT_EQ(w.location("app/Main.work", "app/Main"), work);  // one location per distinct frame
  // Innermost frame first: work was called by main_ in s1 and by run in s2. The read-back stacks
  // below are expected in the same order.
  const uint64_t s1[] = {work, main_}, s2[] = {work, run};
  const uint32_t a = w.stack(s1, 2), b = w.stack(s2, 2);
  EXPECT_EQ(w.stack(s1, 2), a);
  // Initialised by position: thread, state, episode id, episode name, as the label text expected
  // at the end shows.
  sptrace::pprof_labels lm{w.string("main"), w.string("running"), 7, w.string("req-a")};
  sptrace::pprof_labels lw{w.string("worker"), w.string("native"), -1, w.string("")};
  w.sample(a, lm, 1, 100000000);
  w.sample(b, lw, 1, 100000000);
  w.sample(a, lm, 1, 50000000);
  std::string gz;
  // The first argument is read back as duration_nanos and the second as period; they differ here
  // so that a swap would show.
  ASSERT_TRUE(sptrace::gzip_compress(w.serialize(150000000, 75000000), gz));

  Profile p;
  ASSERT_TRUE(p.ParseFromString(gunzip(gz)));
  const auto &st = p.string_table();
  ASSERT_GT(st.size(), 0);
  EXPECT_EQ(st[0], "");
  // Turns a string-table index into text; a bad index yields a marker that fails the comparison
  // instead of reading out of bounds.
  auto str = [&](int64_t i) { return i >= 0 && i < st.size() ? st[int(i)] : std::string("<bad index>"); };
  ASSERT_EQ(p.sample_type_size(), 2);
  EXPECT_EQ(str(p.sample_type(0).type()) + "/" + str(p.sample_type(0).unit()), "samples/count");
  EXPECT_EQ(str(p.sample_type(1).type()) + "/" + str(p.sample_type(1).unit()), "wall/nanoseconds");
  EXPECT_EQ(str(p.period_type().type()) + "/" + str(p.period_type().unit()), "wall/nanoseconds");
  EXPECT_EQ(p.period(), 75000000);
  EXPECT_EQ(p.duration_nanos(), 150000000);

  // Keyed by id, so two functions sharing an id would collapse into one entry and fail the size
  // check.
  std::map<uint64_t, std::string> function_name, function_file;
  for (const auto &f : p.function()) {
    EXPECT_EQ(f.name(), f.system_name());
    function_name[f.id()] = str(f.name());
    function_file[f.id()] = str(f.filename());
  }
  ASSERT_EQ(function_name.size(), 3u);
  std::map<uint64_t, std::string> location;
  for (const auto &l : p.location()) {
    ASSERT_EQ(l.line_size(), 1);
    // A function_id with no matching function gives an empty name here, which the later name
    // comparisons expose.
    location[l.id()] = function_name[l.line(0).function_id()];
  }
  ASSERT_EQ(location.size(), 3u);
  EXPECT_EQ(location[work], "app/Main.work");
  EXPECT_EQ(function_file[run], "java/lang/Thread");

  ASSERT_EQ(p.sample_size(), 2);
  std::map<std::string, std::string> seen;  // labels -> "stack count wall"
  for (const auto &s : p.sample()) {
    std::string labels, stack;
    // String index 0 means the label has no string value, so the number is used; that is how
    // episode_id, even -1, gets into the text.
    for (const auto &l : s.label())
      labels += str(l.key()) + "=" + (l.str() ? str(l.str()) : std::to_string(l.num())) + " ";
    for (uint64_t id : s.location_id()) stack += location[id] + ";";
    ASSERT_EQ(s.value_size(), 2);
    seen[labels] = stack + " " + std::to_string(s.value(0)) + " " + std::to_string(s.value(1));
  }
  // The two samples of stack a merge: count 1 + 1 = 2, wall 100000000 + 50000000 = 150000000.
  EXPECT_EQ(seen["thread=main state=running episode_id=7 episode_name=req-a "],
            "app/Main.work;app/Main.main; 2 150000000");
  EXPECT_EQ(seen["thread=worker state=native episode_id=-1 "], "app/Main.work;java/lang/Thread.run; 1 100000000");
}

// Captures the writer's output in memory. open_memstream only guarantees buf and size after a
// flush or close, so fclose must come before the copy; the buffer is malloc'd and is the caller's
// to free.
std::string speedscope_text(const sptrace::speedscope_writer &w) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  EXPECT_TRUE(w.write(f, "trace \"x\"", "sptrace"));
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

// Stacks are written root first, samples in the order given, an unchanged
// stack adds its weight to the sample before it, and names are escaped JSON.
TEST(Speedscope, ProfilesPerThreadInTimeOrder) {
  sptrace::speedscope_writer w;
  const uint32_t work = w.frame("app/Main.work", "app/Main"), main_ = w.frame("app/Main.main", "app/Main");
  const uint32_t odd = w.frame("x/Q.q\"\xc3\xa9", "x/Q");
  EXPECT_EQ(w.frame("app/Main.work", "app/Main"), work);
  // Innermost first on input; with work as frame 0 and main_ as frame 1, s1 is written reversed as
  // [1,0].
  const uint32_t s1[] = {work, main_}, s2[] = {main_}, s3[] = {odd};
  const uint32_t a = w.stack(s1, 2), b = w.stack(s2, 1), c = w.stack(s3, 1);
  // The first argument identifies the profile and the second is the name shown in the output.
  const uint32_t tm = w.profile("1\tmain", "main"), tw = w.profile("2\tw<1>", "w<1>");
  EXPECT_EQ(w.profile("1\tmain", "main"), tm);
  w.sample(tm, a, 10);
  w.sample(tw, c, 5);
  // Merging looks at the previous sample of the same profile, so the tw sample in between does not
  // prevent it: 10 + 20 = 30.
  w.sample(tm, a, 20);  // same stack: merged
  w.sample(tm, b, 30);
  // Stack a again, but after b, so it stays a separate third sample. The weights 30, 30 and 40 add
  // up to the endValue of 100.
  w.sample(tm, a, 40);
  EXPECT_EQ(speedscope_text(w),
            "{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"name\":\"trace \\u0022x\\u0022\","
            "\"exporter\":\"sptrace\",\"activeProfileIndex\":0,\"shared\":{\"frames\":["
            "{\"name\":\"app/Main.work\",\"file\":\"app/Main\"},{\"name\":\"app/Main.main\",\"file\":\"app/Main\"},"
            "{\"name\":\"x/Q.q\\u0022\\u00e9\",\"file\":\"x/Q\"}]},\"profiles\":[\n"
            "{\"type\":\"sampled\",\"name\":\"main\",\"unit\":\"nanoseconds\",\"startValue\":0,\"endValue\":100,"
            "\"samples\":[[1,0],[1],[1,0]],\"weights\":[30,30,40]},\n"
            "{\"type\":\"sampled\",\"name\":\"w\\u003c1\\u003e\",\"unit\":\"nanoseconds\",\"startValue\":0,"
            "\"endValue\":5,\"samples\":[[2]],\"weights\":[5]}]}\n");
}

// Maps ids to letters: 0 is A, 4 is E.
std::string frame_name(uint32_t f) { return std::string(1, char('A' + f)); }

// Stacks (outermost first): A;B;C x3, A;B x1, A;D x4, E x2 (10 samples).
sptrace::call_tree sample_tree(bool inverted) {
  sptrace::call_tree t;
  const std::vector<std::pair<std::vector<uint32_t>, uint64_t>> stacks = {
      {{0, 1, 2}, 3}, {{0, 1}, 1}, {{0, 3}, 4}, {{4}, 2}};
  // s is a copy, which lets the reversal below leave the const table alone.
  for (auto [s, n] : stacks) {
    if (inverted) std::reverse(s.begin(), s.end());
    t.add(s.data(), s.size(), n);
  }
  return t;
}

// Total counts the samples passing through a node, self those ending there: B has 3 + 1 = 4
// samples, of which 1 ends at B, giving 40% and 10%. Siblings are expected in descending order of
// total.
TEST(CallTree, TextTableOfCases) {
  const std::string head = "  total%   self%   samples  method\n";
  struct tcase {
    bool inverted;
    double min_percent;
    std::string want;
  } cases[] = {
      {false, 0,
       "  80.00%   0.00%         8  A\n"
       "  40.00%  10.00%         4    B\n"
       "  30.00%  30.00%         3      C\n"
       "  40.00%  40.00%         4    D\n"
       "  20.00%  20.00%         2  E\n"},
      // B (40%) stays, C (30%) goes, and so does E (20%).
      {false, 35,
       "  80.00%   0.00%         8  A\n"
       "  40.00%  10.00%         4    B\n"
       "  40.00%  40.00%         4    D\n"},
      // Callers: the running method first; a node's self is the stacks that
      // begin (outermost) there.
      {true, 0,
       "  40.00%   0.00%         4  D\n"
       "  40.00%  40.00%         4    A\n"
       "  30.00%   0.00%         3  C\n"
       "  30.00%   0.00%         3    B\n"
       "  30.00%  30.00%         3      A\n"
       "  20.00%  20.00%         2  E\n"
       "  10.00%   0.00%         1  B\n"
       "  10.00%  10.00%         1    A\n"},
  };
  for (const tcase &c : cases) {
    const sptrace::call_tree t = sample_tree(c.inverted);
    // 10 is the sample count that percentages are taken from, matching 3 + 1 + 4 + 2 in
    // sample_tree.
    EXPECT_EQ(sptrace::call_tree_text(t, frame_name, 10, c.min_percent), head + c.want)
        << "inverted " << c.inverted << " min " << c.min_percent;
  }
}

// One stack of 10000 nested A frames. Indenting by two spaces per level without limit would make
// the last line about 20000 characters long and the whole text about 100 MB.
TEST(CallTree, DeepStackKeepsIndentBounded) {
  sptrace::call_tree t;
  std::vector<uint32_t> deep(10000, 0);
  t.add(deep.data(), deep.size(), 1);
  const std::string text = sptrace::call_tree_text(t, frame_name, 1, 0);
  size_t lines = 0, longest = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines++;
    longest = std::max(longest, nl - start);
  }
  // The header plus one row per frame, so no level may be dropped to keep lines short.
  EXPECT_EQ(lines, 10001u);
  EXPECT_LT(longest, 200u);
  // The deepest row must still tell its depth, as a number in place of the full indent.
  EXPECT_NE(text.find("[10000] A\n"), std::string::npos);
}

}  // namespace
