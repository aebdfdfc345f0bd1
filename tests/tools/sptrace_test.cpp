// sptrace, the command line, run as a program on fixture traces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sptrace_run.h"
#include "temp_file.h"
#include "trace_fixture.h"

namespace {

using sptest::run_result;

std::string scratch(const std::string &name) { return sptest::scratch_file(name); }

// Every run sends its output through the same two files, so runs must follow one another and not
// overlap. A result stays valid after the next run because run_sptrace has read both files into
// strings before it returns.
run_result sptrace(const std::vector<std::string> &args) {
  static const std::string out = scratch("out"), err = scratch("err");
  return sptest::run_sptrace(args, out, err);
}

// A failed write is recorded as a test failure but does not stop the test: the path is returned
// all the same, and the run that follows fails on it too.
std::string write_trace(const std::string &name, std::string_view file) {
  std::string path = scratch(name);
  EXPECT_TRUE(fixture::write_file(path, file));
  return path;
}

using fixture::end;
using fixture::sample;
using fixture::thread;

// The values overlap, so the order in which a classifier tests the bits matters. kNative is
// kRunnable plus 0x400000, and kSleeping shares 0x80 with kWaiting, yet the tests below expect
// native apart from running and sleeping apart from waiting.
constexpr uint32_t kRunnable = 0x5, kNative = 0x400005, kBlocked = 0x401, kWaiting = 0x191, kSleeping = 0xC1;

// Three passes, 100 ms apart, each 1 ms long:
//   pass 1, episode (7, "req-a"): main runnable in work<-main; io in native read; lock blocked
//   pass 2, episode (7, "req-a"): main runnable in work<-main; sleeper sleeping
//   pass 3, episode (8, "req-b"): main runnable, 5 frames of which 2 written, instrumented; waiter waiting
std::string small_trace_text() {
  std::string t = fixture::header_records();
  t += sample(3, 7, "req-a", 1000000000);
  t += thread(2, kRunnable, "main", 1, {"work\tLapp/Main;", "main\tLapp/Main;"});
  t += thread(2, kNative, "io", 2, {"read\tLjava/io/FileInputStream;", "run\tLjava/lang/Thread;"});
  t += thread(1, kBlocked, "lock", 3, {"enter\tLapp/Lock;"});
  t += end(1001000000);
  t += sample(2, 7, "req-a", 1100000000);
  t += thread(2, kRunnable, "main", 1, {"work\tLapp/Main;", "main\tLapp/Main;"});
  t += thread(1, kSleeping, "sleeper", 4, {"sleep\tLjava/lang/Thread;"});
  t += end(1101000000);
  t += sample(2, 8, "req-b", 1200000000);
  // The first argument is the real stack depth, 5, while two frames are given. The views show the
  // three that are not written as a [truncated] root.
  t += thread(5, kRunnable, "main", 1, {"track\tLzor/instrumentation/EpisodeTracker;", "main\tLapp/Main;"}, true);
  t += thread(1, kWaiting, "waiter", 5, {"wait\tLjava/lang/Object;"});
  t += end(1201000000);
  return t;
}

std::string small_trace() {
  // Written once and shared by the tests that ask for it. Each pass is longer than the threshold
  // of 100 bytes, so each gets its own chunk, and the last argument adds an empty chunk at the
  // end: four chunks in all.
  static std::string path = write_trace("small.trace", fixture::trace_file(small_trace_text(), 100, true));
  return path;
}

// Parses folded stacks back: every line is "frame;frame;... count".
std::map<std::string, long> parse_folded(const std::string &text) {
  std::map<std::string, long> stacks;
  std::istringstream in(text);
  std::string line;
  // Group 1 is the whole stack and group 3 the count, which must be positive and without leading
  // zeros. Frames may hold spaces, as [virtual threads] does, so the count is what follows the
  // last space; the first frame may not begin with one.
  const std::regex folded(R"(^([^; ][^;]*(;[^;]+)*) ([1-9][0-9]*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, folded)) << "not a folded line: " << line;
    // A line that does not match leaves m empty and is skipped after the failure is noted. Counts
    // of equal stacks are added, so a stack printed on two lines looks the same here as one
    // printed once; a test that cares about that has to compare the raw text.
    if (!m.empty()) stacks[m[1]] += std::stol(m[3]);
  }
  return stacks;
}

}  // namespace

TEST(Sptrace, CatGivesTheTextBack) {
  // The text was cut into chunks when it was written; cat has to join them without a trace of the
  // cuts, and with nothing on standard error.
  run_result r = sptrace({"cat", small_trace()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, small_trace_text());
  EXPECT_EQ(r.err, "");
}

TEST(Sptrace, CollapseFoldsStacksRootFirstByFilter) {
  struct row {
    std::vector<std::string> args;
    std::map<std::string, long> stacks;
  };
  // The first row has no options and so fixes the default: runnable and native threads count,
  // while lock, sleeper and waiter stay out. For the time window, the passes start at 0, 0.1 and
  // 0.2 seconds from the first, so 0.05 to 0.15 keeps pass 2 alone, and --to 0.15 by itself keeps
  // passes 1 and 2, hence a count of 2.
  const std::vector<row> rows = {
      {{},
       {{"app/Main.main;app/Main.work", 2},
        {"[truncated];app/Main.main;zor/instrumentation/EpisodeTracker.track", 1},
        {"java/lang/Thread.run;java/io/FileInputStream.read", 1}}},
      {{"--state", "native"}, {{"java/lang/Thread.run;java/io/FileInputStream.read", 1}}},
      {{"--state", "blocked,sleeping"}, {{"app/Lock.enter", 1}, {"java/lang/Thread.sleep", 1}}},
      {{"--state", "waiting"}, {{"java/lang/Object.wait", 1}}},
      {{"--state", "all", "--thread", "^(io|wait)"},
       {{"java/lang/Thread.run;java/io/FileInputStream.read", 1}, {"java/lang/Object.wait", 1}}},
      {{"--episode", "8"}, {{"[truncated];app/Main.main;zor/instrumentation/EpisodeTracker.track", 1}}},
      {{"--episode-name", "a$"},
       {{"app/Main.main;app/Main.work", 2}, {"java/lang/Thread.run;java/io/FileInputStream.read", 1}}},
      {{"--instrumented", "exclude"},
       {{"app/Main.main;app/Main.work", 2}, {"java/lang/Thread.run;java/io/FileInputStream.read", 1}}},
      {{"--instrumented", "only", "--dotted"},
       {{"[truncated];app.Main.main;zor.instrumentation.EpisodeTracker.track", 1}}},
      {{"--from", "0.05", "--to", "0.15"}, {{"app/Main.main;app/Main.work", 1}}},
      {{"--per-thread", "--thread", "main", "--to", "0.15"}, {{"main;app/Main.main;app/Main.work", 2}}},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = {"collapse", small_trace()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::string label;
    for (auto &a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    run_result out = sptrace(args);
    EXPECT_EQ(out.status, 0) << out.err;
    // The maps are compared whole, so a stack that should have been filtered out fails the row
    // just as a missing one does.
    EXPECT_EQ(parse_folded(out.out), r.stacks);
  }
}

TEST(Sptrace, TopCountsSelfOnceAndTotalOncePerStack) {
  // Recursion: a frame that occurs twice in one stack counts once in total.
  std::string t = fixture::header_records();
  // Thread a has the stack f, f, main and thread b has g, main, innermost frame first. So f has
  // self 1 and total 1 despite its two frames, g has 1 and 1, and main has self 0 and total 2.
  t += sample(2, 1, "e", 10);
  t += thread(3, kRunnable, "a", 1, {"f\tLx/R;", "f\tLx/R;", "main\tLx/R;"});
  t += thread(2, kRunnable, "b", 2, {"g\tLx/R;", "main\tLx/R;"});
  t += end(20);
  // A threshold of 1 << 20 is far beyond the length of this text, so the trace is a single chunk.
  // Tests that are not about chunks use the same value.
  run_result r = sptrace({"top", write_trace("recursion.trace", fixture::trace_file(t, 1 << 20))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 samples in 1 passes"), std::string::npos) << r.out;
  // self, self%, total, total%, method
  const std::regex row(R"( +(\d+) +([\d.]+)% +(\d+) +([\d.]+)%  (\S+))");
  std::map<std::string, std::pair<int, int>> seen;
  // Collects self and total by method name. A method that is missing from the output reads as (0,
  // 0) in the checks below, which none of them expects.
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), e; it != e; ++it)
    seen[(*it)[5]] = {std::stoi((*it)[1]), std::stoi((*it)[3])};
  EXPECT_EQ(seen["x/R.f"], std::make_pair(1, 1));
  EXPECT_EQ(seen["x/R.g"], std::make_pair(1, 1));
  EXPECT_EQ(seen["x/R.main"], std::make_pair(0, 2));
}

TEST(Sptrace, StatsReportsPassesTimingStatesAndEpisodes) {
  run_result r = sptrace({"stats", small_trace()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string &o = r.out;
  // Looks for the text with its exact column spacing, so a change of layout in stats has to be
  // made here too. A failure prints the whole output.
  auto has = [&](const std::string &s) { EXPECT_NE(o.find(s), std::string::npos) << "missing: " << s << "\n" << o; };
  has("passes                     3 (3 with end record)");
  // From the first sample record to the last end record: 1201000000 - 1000000000 ns is 201 ms. A
  // pause runs from one end record to the next sample record, so 1100 - 1001 and 1200 - 1101 both
  // give 99 ms.
  has("time span                  201.00 ms");
  // pauses: 99 ms twice; agent time: 1 ms each pass
  has("pause between passes       mean 99.00 ms, p50 99.00 ms, p99 99.00 ms  (2)");
  has("agent time per pass        mean 1.00 ms, p50 1.00 ms, p99 1.00 ms, max 1.00 ms  (3)");
  // The sample records announce 3 + 2 + 2 = 7 threads. The ids run from 1 to 5, because main comes
  // back in every pass.
  has("thread samples             7 of 5 threads");
  const std::regex state(R"(\n  (idle|running|native|blocked|waiting|sleeping|other) +(\d+) +[\d.]+%  )");
  std::map<std::string, int> by;
  // Each match starts at its own line feed and stops before the end of the line, so neighbouring
  // rows do not eat into each other. Classes with no samples must be printed as well: idle and
  // other are expected with 0, and a missing row would make the maps differ.
  for (std::sregex_iterator it(o.begin(), o.end(), state), e; it != e; ++it) by[(*it)[1]] = std::stoi((*it)[2]);
  EXPECT_EQ(
      by,
      (std::map<std::string, int>{
          {"idle", 0}, {"running", 3}, {"native", 1}, {"blocked", 1}, {"waiting", 1}, {"sleeping", 1}, {"other", 0}}));
  // The columns are the number of passes, the tracker's thread id and the episode name. Passes 1
  // and 2 carry episode 7, pass 3 carries episode 8.
  has("           2  7  req-a");
  has("           1  8  req-b");
}

// What stats' times leave out, and the pause the run asked for when it is
// given; the episode section only when some pass carried an episode.
TEST(Sptrace, StatsSaysWhatItsTimesHoldAndShowsEpisodesOnlyWhenThereAreSome) {
  auto has = [](const std::string &o, const std::string &s) {
    EXPECT_NE(o.find(s), std::string::npos) << "missing: " << s << "\n" << o;
  };
  run_result plain = sptrace({"stats", small_trace()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  has(plain.out,
      "                           from the snapshot's return to the end record; the snapshot's stop of\n"
      "                           the application is not in it (-Xlog:safepoint measures that)\n");
  has(plain.out, "  --sampling-ratio US compares it with the pause the run asked for\n");
  has(plain.out, "\nEpisodes (tracker thread id, name): passes\n");
  // Pauses of 99 ms; samplingRatio 2000 asks for 999.5 us on average, a
  // negative ratio for its magnitude.
  for (const char *ratio : {"2000", "-2000"}) {
    run_result r = sptrace({"stats", small_trace(), "--sampling-ratio", ratio});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pause beyond the one asked for is 99 ms - 0.9995 ms = 98.0005 ms, printed as 98.00. The
    // ratio is echoed as it was given, sign included, though both signs lead to the same figures.
    has(r.out, std::string("  beyond the pause asked   98.00 ms per pass, beside the mean pause of 999.5 us that "
                           "samplingRatio ") +
                   ratio + " asks:\n");
  }
  // A ratio that is no number ends the run with status 64, the status these tests expect for a
  // wrong command line, and the message names the option.
  run_result bad = sptrace({"stats", small_trace(), "--sampling-ratio", "fast"});
  EXPECT_EQ(bad.status, 64);
  has(bad.err, "--sampling-ratio");

  // The tracker's values outside any episode in every pass: no episode section.
  std::string t = fixture::header_records();
  // Tracker id -1 with an empty name is how a pass without an episode is written.
  t += sample(1, -1, "", 1000000000);
  t += thread(1, kRunnable, "main", 1, {"work\tLapp/Main;"});
  t += end(1001000000);
  t += sample(1, -1, "", 1100000000);
  t += thread(1, kRunnable, "main", 1, {"work\tLapp/Main;"});
  t += end(1101000000);
  run_result none = sptrace({"stats", write_trace("no-episode.trace", fixture::trace_file(t, 1 << 20))});
  ASSERT_EQ(none.status, 0) << none.err;
  // The heading itself must be gone, not just the rows beneath it, while the passes are still
  // counted as usual.
  EXPECT_EQ(none.out.find("Episodes"), std::string::npos) << none.out;
  has(none.out, "passes                     2 (2 with end record)");
}

// top says what its self column is and what safepoint bias does to it.
TEST(Sptrace, TopSaysWhatItsSelfColumnIs) {
  run_result r = sptrace({"top", small_trace()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nBy self samples (the method was the innermost frame at the sample):\n"), std::string::npos)
      << r.out;
  const std::string note =
      "\nStacks are taken at safepoints: the innermost frame is where the thread reached the next safepoint\n"
      "poll, not the instruction it was running. Small methods that the JIT inlines have no poll of their\n"
      "own, so their time is charged to their callers and their samples read low.\n";
  // Without this check a short output would make the unsigned difference in the next line wrap
  // round to a huge position, and substr would throw instead of giving a readable failure.
  ASSERT_GE(r.out.size(), note.size());
  EXPECT_EQ(r.out.substr(r.out.size() - note.size()), note) << "the note ends the output:\n" << r.out;
}

// State classes, the exclude and frame filters, names in standard UTF-8 and
// generated names, on one pass of threads made for them.
TEST(Sptrace, ClassesFiltersAndNamesAsViewsShowThem) {
  // Seven threads, each made for one rule. The selector is native and the Reference Handler is
  // runnable, but both sit in known waits and so count as idle. Thread-0 has no frames and is
  // taken for the agent's own thread. Two names hold a surrogate pair, a lone surrogate and C0 80,
  // to follow the conversion through each view.
  std::string t = fixture::header_records();
  t += sample(7, 1, "e", 1000);
  t += thread(2, kRunnable, "busy", 1, {"work\tLapp/Main;", "run\tLjava/lang/Thread;"});
  t += thread(3, kNative, "selector", 2,
              {"wait\tLsun/nio/ch/EPoll;", "select\tLsun/nio/ch/SelectorImpl;", "run\tLjava/lang/Thread;"});
  t += thread(1, kRunnable, "Reference Handler", 3, {"waitForReferencePendingList\tLjava/lang/ref/Reference;"});
  t += thread(2, kNative, "zip", 4, {"deflateBytesBytes\tLjava/util/zip/Deflater;", "run\tLjava/lang/Thread;"});
  t += thread(3, kRunnable, "lambda-\xed\xa0\xbd\xed\xb8\x80", 5,
              {"invoke\tLjava/lang/reflect/Method;", "run\tLapp/Main$$Lambda$4.0x00007f0714008420;",
               "run\tLjava/lang/Thread;"});
  t += thread(0, kRunnable, "Thread-0", 6, {});
  t += thread(1, kRunnable, "lone\xed\xa0\xbd nul\xc0\x80", 7, {"spin\tLapp/Main;"});
  t += end(2000);
  const std::string path = write_trace("classes.trace", fixture::trace_file(t, 1 << 20));
  struct row {
    std::vector<std::string> args;
    std::map<std::string, long> stacks;
  };
  // The names as text views print them: the pair has become one 4-byte character, while the lone
  // surrogate and the C0 80 have each become U+FFFD.
  const std::string smile = "lambda-\xf0\x9f\x98\x80", lone = "lone\xef\xbf\xbd nul\xef\xbf\xbd";
  // The row that expects nothing shows how filters combine. The letter a occurs in three names:
  // lambda is excluded by the second option, Reference Handler is idle and so outside the default
  // states, and Thread-0 has no frames. --include-frame and --exclude-frame keep or drop whole
  // stacks, whereas --hide-frame takes single frames out of a stack, and a stack with all its
  // frames hidden, like app/Main.spin, disappears.
  const std::vector<row> rows = {
      // The CPU view: running and native, without the known waits or frameless threads.
      {{},
       {{"java/lang/Thread.run;app/Main.work", 1},
        {"java/lang/Thread.run;java/util/zip/Deflater.deflateBytesBytes", 1},
        {"java/lang/Thread.run;app/Main$$Lambda.run;java/lang/reflect/Method.invoke", 1},
        {"app/Main.spin", 1}}},
      {{"--state", "idle"},
       {{"java/lang/Thread.run;sun/nio/ch/SelectorImpl.select;sun/nio/ch/EPoll.wait", 1},
        {"java/lang/ref/Reference.waitForReferencePendingList", 1}}},
      {{"--state", "native"}, {{"java/lang/Thread.run;java/util/zip/Deflater.deflateBytesBytes", 1}}},
      {{"--state", "running", "--idle-frame", "Deflater\\.deflate", "--idle-frame", "^app/Main\\.spin$"},
       {{"java/lang/Thread.run;app/Main.work", 1},
        {"java/lang/Thread.run;app/Main$$Lambda.run;java/lang/reflect/Method.invoke", 1}}},
      {{"--state", "idle", "--idle-frame", "Deflater\\.deflate"},
       {{"java/lang/Thread.run;sun/nio/ch/SelectorImpl.select;sun/nio/ch/EPoll.wait", 1},
        {"java/lang/ref/Reference.waitForReferencePendingList", 1},
        {"java/lang/Thread.run;java/util/zip/Deflater.deflateBytesBytes", 1}}},
      {{"--exclude-thread", "^busy$", "--exclude-thread", "^zip", "--exclude-thread", "^lone"},
       {{"java/lang/Thread.run;app/Main$$Lambda.run;java/lang/reflect/Method.invoke", 1}}},
      {{"--thread", "a", "--exclude-thread", "^lambda"}, {}},
      {{"--include-frame", "^app/"},
       {{"java/lang/Thread.run;app/Main.work", 1},
        {"java/lang/Thread.run;app/Main$$Lambda.run;java/lang/reflect/Method.invoke", 1},
        {"app/Main.spin", 1}}},
      {{"--exclude-frame", "Thread\\.run$"}, {{"app/Main.spin", 1}}},
      {{"--state", "all", "--hide-frame", "^java/lang/(Thread|reflect/)", "--exclude-frame", "^sun/"},
       {{"app/Main.work", 1},
        {"java/util/zip/Deflater.deflateBytesBytes", 1},
        {"app/Main$$Lambda.run", 1},
        {"java/lang/ref/Reference.waitForReferencePendingList", 1},
        {"app/Main.spin", 1}}},
      {{"--hide-frame", "^app/Main\\.spin$"},
       {{"java/lang/Thread.run;app/Main.work", 1},
        {"java/lang/Thread.run;java/util/zip/Deflater.deflateBytesBytes", 1},
        {"java/lang/Thread.run;app/Main$$Lambda.run;java/lang/reflect/Method.invoke", 1}}},
      {{"--raw-names", "--thread", "^lambda"},
       {{"java/lang/Thread.run;app/Main$$Lambda$4.0x00007f0714008420.run;java/lang/reflect/Method.invoke", 1}}},
      // Names in standard UTF-8; the frameless Thread-0 stays out, --state all included.
      {{"--per-thread", "--state", "all", "--thread", "\xf0\x9f\x98\x80|^lone|^Thread-"},
       {{smile + ";java/lang/Thread.run;app/Main$$Lambda.run;java/lang/reflect/Method.invoke", 1},
        {lone + ";app/Main.spin", 1}}},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = {"collapse", path};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::string label;
    for (auto &a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    run_result out = sptrace(args);
    EXPECT_EQ(out.status, 0) << out.err;
    // For the row with an empty map this asks for no output lines at all, while the status must
    // still be 0: a filter that matches nothing is not an error.
    EXPECT_EQ(parse_folded(out.out), r.stacks);
  }

  // stats counts the classes and sets the agent's thread apart; top and the
  // flame page show the same names.
  run_result st = sptrace({"stats", path});
  EXPECT_EQ(st.status, 0) << st.err;
  // Seven records less the one of Thread-0 leave 6, and the percentages are taken of those 6: two
  // idle threads are 33.33% and three running ones 50.00%.
  EXPECT_NE(st.out.find("thread samples             6 of 6 threads"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("agent thread               Thread-0 (id 6): 1 samples"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  idle                2  33.33%"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  running             3  50.00%"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  " + smile + "  (id 5)"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  " + lone + "  (id 7)\n"), std::string::npos) << st.out;
  // The spacing tells two places apart. The thread list puts two spaces before the id, and
  // Thread-0 must not be there; the agent line checked above has one space and must name it.
  EXPECT_EQ(st.out.find("Thread-0  (id 6)"), std::string::npos) << st.out;
  run_result top = sptrace({"top", path, "--dotted"});
  EXPECT_NE(top.out.find("  app.Main$$Lambda.run\n"), std::string::npos) << top.out;
  const std::string html = scratch("classes.html");
  // The page is written to the file given with -o, so the names are looked for there and not in
  // the program's standard output.
  ASSERT_EQ(sptrace({"flame", path, "--per-thread", "--state", "all", "-o", html}).status, 0);
  const std::string page = fixture::read_file(html);
  EXPECT_NE(page.find("lambda-\\ud83d\\ude00"), std::string::npos);
  // The lone surrogate is already U+FFFD here, but U+0000 survives as an escape, whereas the text
  // views replace it.
  EXPECT_NE(page.find("lone\\ufffd nul\\u0000"), std::string::npos);
  EXPECT_EQ(page.find("Thread-0"), std::string::npos);
}

// Line feeds and tabs in names (older agents wrote them unchanged): the
// grammar checker names the line; the views recover a name with tabs, and
// leave out a pass that a line feed broke (its thread records disagree with
// its sample record's count), say so and exit 3.
TEST(Sptrace, BrokenNamesAreReportedAndTheViewsResynchronise) {
  std::string t = fixture::header_records();
  // The pass announces two threads and two were written, but the line feed in the first name
  // leaves a thread record without its id, followed by a line that is no record. The views can
  // then not make up the count of 2 and drop the whole pass, including the intact thread called
  // after.
  t += sample(2, 1, "e", 1000);
  t += thread(1, kRunnable, "split\nname", 1, {"lost\tLx/A;"});  // lines 5 and 6
  t += thread(1, kRunnable, "after", 3, {"also\tLx/C;"});
  t += end(2000);
  t += sample(1, 1, "e", 3000);
  t += thread(1, kRunnable, "tab\there", 2, {"kept\tLx/B;"});  // line 14
  t += end(4000);
  t += sample(1, 1, "e", 5000);
  t += thread(1, kRunnable, "next", 4, {"next\tLx/D;"});
  t += end(6000);
  const std::string path = write_trace("names.trace", fixture::trace_file(t, 1 << 20));

  run_result check = sptrace({"check", path});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("first fault: line 5 "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("line 14 "), std::string::npos) << check.out;  // the tab
  EXPECT_NE(check.out.find("thread name holds a tab"), std::string::npos) << check.out;

  const std::vector<std::vector<std::string>> views = {{"collapse", "--per-thread"}, {"top"}, {"stats"}};
  for (const std::vector<std::string> &view : views) {
    SCOPED_TRACE(view[0]);
    std::vector<std::string> args = view;
    args.push_back(path);
    run_result c = sptrace(args);
    // Status 3 means that the output is usable but does not cover the whole input. The message has
    // to say how many passes are gone and where the first one is.
    EXPECT_EQ(c.status, 3);
    EXPECT_NE(c.err.find("names.trace: left out 1 passes whose thread records disagree with their sample record's "
                         "count (the first is pass 1 of the file)"),
              std::string::npos)
        << c.err;
    if (view[0] == "collapse") {
      // The thread id is a fixed last field, so a name with a tab can be recovered and is shown
      // with its tab. Nothing of pass 1 is counted, neither lost nor also.
      EXPECT_EQ(parse_folded(c.out), (std::map<std::string, long>{{"tab\there;x/B.kept", 1}, {"next;x/D.next", 1}}));
    }
    if (view[0] == "top") {
      EXPECT_NE(c.out.find("2 samples in 2 passes"), std::string::npos) << c.out;
    }
    if (view[0] == "stats") {
      EXPECT_NE(c.out.find("passes                     2 (2 with end record)"), std::string::npos) << c.out;
    }
  }
}

// A thread name that forges records (an older agent wrote it unchanged): the
// records it makes disagree with the pass's count, so no view shows them.
TEST(Sptrace, ForgedRecordsInANameAreLeftOut) {
  std::string t = fixture::header_records();
  t += sample(1, 1, "e", 1000);
  // Written out, this name closes its own thread record, adds a frame and a flag and opens a
  // second thread record, and each of these lines is well formed. What gives it away is the number
  // of thread records: two where the sample record says one.
  t += thread(1, kRunnable, "x\t1\n%\tforged\tLevil/Forged;\n&\tfalse\n@\t1\t5h\t5\ty", 1, {"run\tLapp/Real;"});
  t += end(2000);
  t += sample(1, 1, "e", 3000);
  t += thread(1, kRunnable, "main", 2, {"work\tLapp/Main;"});
  t += end(4000);
  const std::string path = write_trace("forged.trace", fixture::trace_file(t, 1 << 20));
  run_result c = sptrace({"collapse", path});
  EXPECT_EQ(c.status, 3);
  // The pass goes as a whole, so the genuine frame app/Real.run is lost together with the forged
  // one. Pass 2 is not affected.
  EXPECT_EQ(parse_folded(c.out), (std::map<std::string, long>{{"app/Main.work", 1}}));
  EXPECT_NE(c.err.find("left out 1 passes"), std::string::npos) << c.err;
}

TEST(Sptrace, CheckAcceptsAgentTracesAndPointsAtTheFirstFault) {
  run_result ok = sptrace({"check", small_trace()});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("4 chunks (1 empty)"), std::string::npos) << ok.out;
  // Frame records are counted as written, not by stack depth: 5 in pass 1, 3 in pass 2 and 3 in
  // pass 3, where main has a depth of 5 but two records, make 11.
  EXPECT_NE(ok.out.find("3 passes (3 whole), 7 thread records of 5 threads, 11 frame records"), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("clean"), std::string::npos);

  const std::string base = small_trace_text();
  // Start of the first sample record; the + 1 steps over the line feed that was matched with it.
  // Everything before this position is the header, which some rows below reuse with a pass of
  // their own.
  const size_t first_pass = base.find("\n#\t") + 1;
  struct row {
    const char *what;
    std::string text;
    const char *fault;  // expected start of the first fault
  };
  std::string extra_thread = base;
  extra_thread.insert(base.find("!\t"), thread(1, kRunnable, "extra", 9, {"x\tLx;"}));
  std::string missing_flag = base;
  missing_flag.erase(missing_flag.find("&\tfalse\n"), 8);
  const std::vector<row> rows = {
      {"no header", base.substr(first_pass), "line 1 "},
      {"header again", base + fixture::header_records(), "line 35 "},
      {"too many threads", extra_thread, "line 16 "},
      {"flag missing", missing_flag, "line 8 "},
      {"too many frames",
       base.substr(0, first_pass) + sample(1, 1, "e", 1) + thread(1, kRunnable, "t", 1, {"a\tLx;", "b\tLx;"}) + end(2),
       "line 7 "},
      {"frame without class",
       base.substr(0, first_pass) + sample(1, 1, "e", 1) + thread(1, kRunnable, "t", 1, {"a"}) + end(2), "line 6 "},
      {"cut record", base.substr(0, base.size() - 3), "line 34 "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    run_result res = sptrace({"check", write_trace("bad.trace", fixture::trace_file(r.text, 1 << 20))});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.out.find(std::string("first fault: ") + r.fault), std::string::npos) << res.out;
  }
}

// Damaged containers: views use the chunks before the damage and exit 3;
// check exits 1, or 2 when not even one chunk is whole.
TEST(Sptrace, DamagedFilesGivePartialResultsAndClearExitStatuses) {
  const std::string file = fixture::trace_file(small_trace_text(), 100);
  const std::vector<size_t> starts = fixture::chunk_starts(file);
  // The list of starts also holds the end of the file, so at least four entries stand for at least
  // three chunks, and starts[2] is the beginning of the third.
  ASSERT_GE(starts.size(), 4u);
  // Two whole chunks and 7 bytes of the third: its 4-byte length prefix and 3 bytes more. As the
  // prefix is complete, the damage is a truncated chunk and not a truncated prefix. The file
  // called whole ends exactly where this damage begins, so it is a clean trace with the same
  // usable content.
  const std::string cut = write_trace("cut.trace", file.substr(0, starts[2] + 7));
  const std::string whole = write_trace("whole.trace", file.substr(0, starts[2]));

  for (const char *view : {"collapse", "top", "stats"}) {
    SCOPED_TRACE(view);
    run_result partial = sptrace({view, cut}), clean = sptrace({view, whole});
    EXPECT_EQ(partial.status, 3);
    EXPECT_EQ(clean.status, 0);
    std::string same = partial.out;  // titles name the file
    // With the path exchanged, the output of the damaged file has to equal that of the clean one:
    // damage may show in the status and on standard error, but not in the results.
    if (size_t at = same.find(cut); at != std::string::npos) same.replace(at, cut.size(), whole);
    EXPECT_EQ(same, clean.out);
    EXPECT_NE(partial.err.find("damaged chunk 2 at file offset " + std::to_string(starts[2]) + ": truncated chunk"),
              std::string::npos)
        << partial.err;
    EXPECT_NE(partial.err.find("dropped 7 bytes"), std::string::npos) << partial.err;
  }
  run_result c = sptrace({"cat", cut});
  EXPECT_EQ(c.status, 3);
  EXPECT_EQ(c.out, sptrace({"cat", whole}).out);
  run_result check = sptrace({"check", cut});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("chunk 2 at file offset " + std::to_string(starts[2]) + ": truncated chunk"),
            std::string::npos)
      << check.out;

  std::string junk(4096, '\0');
  // A fixed start value makes the junk the same in each run, so a failure can be repeated.
  uint32_t x = 2463534242u;
  for (char &ch : junk) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = char(x);
  }
  // The prefix is big-endian, so this first byte alone makes the length at least 0x9C000000, about
  // 2.6 billion bytes. The first chunk is thus already refused and there is nothing to show, which
  // is status 2 instead of 3.
  junk[0] = char(0x9c);  // a length prefix far beyond any chunk
  const std::string random = write_trace("random.trace", junk);
  for (const char *cmd : {"cat", "check", "stats", "collapse", "top", "flame"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(sptrace({cmd, random}).status, 2);
  }
  const std::string empty = write_trace("empty.trace", "");
  // An empty file counts as a trace with nothing in it and not as damage, so both check and the
  // views accept it. A file that cannot be opened gives 2, and a wrong word on the command line
  // gives 64.
  run_result empty_check = sptrace({"check", empty});
  EXPECT_EQ(empty_check.status, 0);
  EXPECT_NE(empty_check.out.find("a trace with no chunks, no passes\nclean\n"), std::string::npos) << empty_check.out;
  EXPECT_EQ(sptrace({"collapse", empty}).status, 0);
  EXPECT_EQ(sptrace({"check", scratch("does-not-exist")}).status, 2);
  EXPECT_EQ(sptrace({"collapse", "--state", "bogus", small_trace()}).status, 64);
  EXPECT_EQ(sptrace({"frobnicate", small_trace()}).status, 64);
}

TEST(Sptrace, FlameEmbedsNamesAsEscapedDataOnly) {
  std::string t = fixture::header_records();
  // The episode name, too, tries to close the page's script element. The method names below do the
  // same and add quotes, a backslash, a surrogate pair and a byte that is no UTF-8.
  t += sample(1, 1, "</script><b>", 1);
  t += thread(1, kRunnable, "t", 1,
              {"</script><script>alert(1)</script>\tLx/Evil;", "q\"'\\\xc3\xa9\xed\xa0\xbd\xed\xb8\x80\xff\tLx/Q;"});
  t += end(2);
  const std::string html = scratch("flame.html");
  run_result r = sptrace({"flame", write_trace("evil.trace", fixture::trace_file(t, 1 << 20)), "-o", html});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = fixture::read_file(html);
  // Exactly the page's own two script elements, and no name text in raw form.
  size_t scripts = 0;
  // Counts opening tags in the finished page. A name that got through unescaped would add to them.
  for (size_t p = page.find("<script"); p != std::string::npos; p = page.find("<script", p + 1)) scripts++;
  EXPECT_EQ(scripts, 2u);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // The same method name has to be present in escaped form, so the checks above cannot pass just
  // because the name was dropped.
  EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
  // é stays one character, the VM's surrogate pair one code point, 0xFF the replacement.
  EXPECT_NE(page.find("q\\u0022\\u0027\\u005c\\u00e9\\ud83d\\ude00\\ufffd"), std::string::npos);
  // No absolute address may occur anywhere in the page, and no element may have a src attribute:
  // the page has to work from the one file.
  EXPECT_EQ(page.find("://"), std::string::npos);  // nothing to fetch
  EXPECT_EQ(page.find(" src="), std::string::npos);
}

TEST(Sptrace, CollapseGivesEachStackOneLineWhenRecordsRunAcrossBlocks) {
  // Eight passes of the same stack; the text is cut into blocks at points
  // inside a thread's frame records, so the same stack comes once as a whole
  // region and once spread over two blocks.
  std::string text = fixture::header_records();
  for (int i = 0; i < 8; i++) {
    text += sample(1, 1, "e", 1000000000 + i * 1000000);
    text += thread(3, kRunnable, "main", 1, {"c\tLapp/A;", "b\tLapp/A;", "a\tLapp/A;"});
    text += end(1000000500 + i * 1000000);
  }
  std::string file;
  size_t from = 0;
  // Each cut falls 3 bytes into the text of a frame, after b, the tab and the L, so one frame
  // record is split between two blocks. Searching on from cut + 300 leaves passes between the cuts
  // whole.
  for (size_t cut = text.find("b\tLapp/A;"); cut != std::string::npos; cut = text.find("b\tLapp/A;", cut + 300)) {
    file += fixture::chunk(std::string_view(text).substr(from, cut + 3 - from));
    from = cut + 3;
  }
  // What follows the last cut forms the last block; without it the trace would end in the middle
  // of a record.
  file += fixture::chunk(std::string_view(text).substr(from));
  run_result r = sptrace({"collapse", write_trace("split.trace", file)});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared as raw text on purpose, as parse_folded adds up equal stacks and would accept the
  // same stack on two lines. The eight passes must give one line with 8.
  EXPECT_EQ(r.out, "app/A.a;app/A.b;app/A.c 8\n");
}

// The command line says what is wrong with the word that is wrong, and each
// command's help lists what that command takes.
TEST(Sptrace, CommandLineNamesTheBadWordAndHelpsPerCommand) {
  const std::string empty = write_trace("empty-cli.trace", "");
  struct row {
    std::vector<std::string> args;
    int status;
    // Text that must occur on standard output, text that must occur on standard error, and text
    // that must not occur on standard output. An empty string in the first two is found at
    // position 0 and so asks for nothing.
    std::string in_out, in_err, not_in_out;
  };
  // The help rows check both sides: an option the command takes is listed and one it does not take
  // is absent. In the error rows the message has to quote the offending word itself, so for
  // runnable,bogus it names bogus and not the whole list.
  const std::vector<row> rows = {
      {{"--version"}, 0, "sptrace ", "", "usage"},
      {{"top", "--help"}, 0, "--limit N", "", "--output"},
      {{"collapse", "--help"}, 0, "--per-thread", "", "--limit"},
      {{"flame", "--help"}, 0, "(default: standard output)", "", "--limit"},
      {{"cat", "--help"}, 0, "usage: sptrace cat FILE", "", "--thread"},
      {{"collapse", "--state", "runnable,bogus", small_trace()}, 64, "", "not 'bogus'", ""},
      {{"top", "--limit", "many", small_trace()}, 64, "", "--limit takes a positive number, not 'many'", ""},
      {{"collapse", "--frobnicate", small_trace()}, 64, "", "unknown option '--frobnicate'", ""},
      {{"collapse", "--limit", "3", small_trace()}, 64, "", "--limit does not apply to collapse", ""},
      {{"collapse", "--from", "2", "--to", "1.5", small_trace()}, 64, "", "--from 2 is later than --to 1.5", ""},
      {{"collapse", "--thread", "(", small_trace()}, 64, "", "--thread takes a regular expression, not '('", ""},
      {{"frobnicate"}, 64, "", "unknown command 'frobnicate'", ""},
      {{"check", empty}, 0, "empty file: a trace with no chunks, no passes\nclean", "", "faults"},
  };
  for (const row &r : rows) {
    std::string label;
    for (const std::string &a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    const run_result res = sptrace(r.args);
    EXPECT_EQ(res.status, r.status) << res.out << res.err;
    EXPECT_NE(res.out.find(r.in_out), std::string::npos) << res.out;
    EXPECT_NE(res.err.find(r.in_err), std::string::npos) << res.err;
    // An empty string is found in any output, so without this condition the rows that forbid
    // nothing would fail.
    if (!r.not_in_out.empty()) {
      EXPECT_EQ(res.out.find(r.not_in_out), std::string::npos) << res.out;
    }
  }
}

// Virtual threads: recognised by the continuation's entry as their outermost
// written frame; an unnamed one shown as [virtual #ID], --group-virtual puts
// them all under one root, and their carrier (waiting, in Continuation.run)
// stays out of the CPU view.
TEST(Sptrace, VirtualThreadsNamedAndGroupedByTheirEntryFrame) {
  // The four outermost frames of a virtual thread, innermost first as in the trace.
  // Continuation.enter at the outer end is the mark; the carrier below has Continuation.run but
  // not enter, and so remains an ordinary thread.
  const std::vector<std::string> entry = {
      "run\tLjava/lang/VirtualThread;", "run\tLjava/lang/VirtualThread$VThreadContinuation$1;",
      "enter0\tLjdk/internal/vm/Continuation;", "enter\tLjdk/internal/vm/Continuation;"};
  std::vector<std::string> vt = {"work\tLapp/Main;"};
  vt.insert(vt.end(), entry.begin(), entry.end());
  // The same five frames as vt, turned round to root first as folded stacks print them.
  const std::string chain =
      "jdk/internal/vm/Continuation.enter;jdk/internal/vm/Continuation.enter0;"
      "java/lang/VirtualThread$VThreadContinuation$1.run;java/lang/VirtualThread.run;app/Main.work";
  std::string t = fixture::header_records();
  t += sample(5, 1, "e", 1000);
  t += thread(2, kRunnable, "main", 1, {"work\tLapp/Main;", "main\tLapp/Main;"});
  t += thread(3, 0x91, "ForkJoinPool-1-worker-1", 20,
              {"run\tLjdk/internal/vm/Continuation;", "runContinuation\tLjava/lang/VirtualThread;",
               "run\tLjava/util/concurrent/ForkJoinWorkerThread;"});
  // The depth of 5 equals the number of frames written, so the stack is complete down to the entry
  // frame. This thread has no name and the next one has; the difference shows with --per-thread.
  t += thread(5, kRunnable, "", 40, vt);
  t += thread(5, kRunnable, "named-v", 41, vt);
  // Cut by stackDepth: the entry is not written, so nothing tells it is virtual.
  t += thread(60, kRunnable, "", 42, {"work\tLapp/Main;"});
  t += end(2000);
  const std::string path = write_trace("virtual.trace", fixture::trace_file(t, 1 << 20));
  struct row {
    std::vector<std::string> args;
    std::map<std::string, long> stacks;
  };
  // Without thread roots both virtual threads fold into one stack with count 2. --per-thread
  // separates them as [virtual #40] and named-v, and --group-virtual joins them again while
  // ordinary threads keep their own roots. The cut stack is shown as [unnamed thread]. The carrier
  // turns up when waiting threads are asked for, under its own name.
  const std::vector<row> rows = {
      {{}, {{"app/Main.main;app/Main.work", 1}, {chain, 2}, {"[truncated];app/Main.work", 1}}},
      {{"--per-thread"},
       {{"main;app/Main.main;app/Main.work", 1},
        {"[virtual #40];" + chain, 1},
        {"named-v;" + chain, 1},
        {"[unnamed thread];[truncated];app/Main.work", 1}}},
      {{"--group-virtual"},
       {{"main;app/Main.main;app/Main.work", 1},
        {"[virtual threads];" + chain, 2},
        {"[unnamed thread];[truncated];app/Main.work", 1}}},
      {{"--group-virtual", "--state", "waiting"},
       {{"ForkJoinPool-1-worker-1;java/util/concurrent/ForkJoinWorkerThread.run;"
         "java/lang/VirtualThread.runContinuation;jdk/internal/vm/Continuation.run",
         1}}},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = {"collapse", path};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::string label;
    for (auto &a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    run_result out = sptrace(args);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(parse_folded(out.out), r.stacks);
  }
  run_result stats = sptrace({"stats", path});
  EXPECT_NE(stats.out.find("[virtual #40]  (id 40)"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("named-v  (id 41)"), std::string::npos) << stats.out;
  // Thread 42 must not be listed as virtual: its entry frame is missing, and an empty name alone
  // is not enough.
  EXPECT_EQ(stats.out.find("[virtual #42]"), std::string::npos) << stats.out;
}

namespace {
// A trace of many passes in which threads come and go, change state and
// stack, and episodes change, for the reads of several files and threads.
std::string varied_trace_text(uint32_t seed, int passes) {
  std::string t = fixture::header_records();
  // Start of a xorshift sequence, so the same seed gives the same choices again. The state must
  // not be 0, as the sequence would then stay at 0; the seeds used here, 1 to 4, do not lead
  // there.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const std::vector<std::vector<std::string>> stacks = {
      {"work\tLapp/Main;", "main\tLapp/Main;"},
      {"read\tLjava/io/FileInputStream;", "run\tLjava/lang/Thread;"},
      {"hash\tLapp/Hash;", "loop\tLapp/Worker;", "run\tLjava/lang/Thread;"},
      {"sleep\tLjava/lang/Thread;", "run\tLjava/lang/Thread;"},
      {},
  };
  const uint32_t states[] = {kRunnable, kNative, kBlocked, kWaiting, kSleeping};
  int64_t time = 5000000000;
  for (int i = 0; i < passes; i++) {
    const int threads = 1 + int(next() % 5);
    // Every 40 passes the tracker id moves on through 7, 8 and 9 and the name switches between the
    // two. The cycles differ in length, so one id occurs with both names: 8 goes with req-b in
    // passes 40 to 79 and with req-a in passes 160 to 199.
    t += sample(threads, 7 + (i / 40) % 3, (i / 40) % 2 ? "req-b" : "req-a", time);
    for (int k = 0; k < threads; k++) {
      const auto &frames = stacks[next() % stacks.size()];
      // About one stack in four claims 3 frames more than are written and is thus a truncated one.
      // With the empty entry of stacks this also gives threads that have a depth but no frame at
      // all.
      const int depth = int(frames.size()) + (next() % 4 == 0 ? 3 : 0);
      t += thread(depth, states[next() % 5], "worker-" + std::to_string(k), 10 + k, frames, next() % 7 == 0);
    }
    t += end(time + 20000);
    // Passes start between 1 ms and just under 4 ms apart, 2.5 ms on average, so 600 of them cover
    // about 1.5 seconds. The time windows used on these traces are chosen to fall inside that.
    time += 1000000 + next() % 3000000;
  }
  return t;
}

// Text cut into blocks at places drawn from seed, anywhere, even inside a record.
std::string cut_anywhere(std::string_view text, uint32_t seed, size_t blocks) {
  // Both ends of the text are cuts from the start, so the blocks cover it without a gap. The drawn
  // places lie from 1 to size - 1, which needs a text of at least 2 bytes.
  std::vector<size_t> cuts{0, text.size()};
  uint64_t x = seed;
  for (size_t i = 1; i < blocks; i++) {
    // A linear congruential step. The lower bits of such a sequence repeat after short periods, so
    // the next line uses the upper 31 bits.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    cuts.push_back(1 + (x >> 33) % (text.size() - 1));
  }
  std::sort(cuts.begin(), cuts.end());
  // Two draws may hit the same place, which would make an empty block. Removing duplicates means
  // there can be fewer blocks than asked for.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::string file;
  for (size_t i = 0; i + 1 < cuts.size(); i++) file += fixture::chunk(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
  return file;
}

}  // namespace

// Reading on several threads gives what one thread gives, byte for byte,
// however the text is cut into blocks and wherever the file is damaged.
TEST(Sptrace, ParallelReadGivesTheOneThreadResult) {
  const std::string text = varied_trace_text(1, 600);
  // Two opposite cases: many small blocks with an empty chunk at the end, and the whole text in
  // one block, where several threads find no block boundary to divide the work at.
  std::vector<std::string> files = {
      write_trace("agent-cut.trace", fixture::trace_file(text, 4000, true)),
      write_trace("one-block.trace", fixture::trace_file(text, 1 << 30)),
  };
  for (uint32_t seed = 1; seed <= 4; seed++)
    files.push_back(write_trace("anywhere.trace", cut_anywhere(text, seed, 10 + 25 * seed)));
  const std::string cut = cut_anywhere(text, 9, 40);
  const std::vector<size_t> starts = fixture::chunk_starts(cut);
  // Twenty whole chunks, then the length prefix of the next and 5 bytes of it.
  files.push_back(write_trace("truncated.trace", cut.substr(0, starts[20] + 9)));
  std::string flipped = cut;
  flipped[starts[12] + 30] ^= 0x5a;  // inside a block's token stream
  files.push_back(write_trace("flipped.trace", flipped));
  // Broken records too: end records missing, a thread record cut, a line of
  // no record, a sample record in lower case hex; cut anywhere.
  std::string broken = text;
  for (size_t at = broken.find("\n!\t", 5000); at != std::string::npos; at = broken.find("\n!\t", at + 9000))
    broken.erase(at + 1, broken.find('\n', at + 1) - at);
  // A thread record that stops after its state field, put in front of a genuine one.
  broken.insert(broken.find("\n@\t", 20000) + 1, "@\t3\t5h\n");
  broken.insert(broken.find("\n%\t", 40000) + 1, "garbage\n");
  files.push_back(write_trace("broken-records.trace", cut_anywhere(broken, 11, 60)));
  // The windows and the episode filter are here because they depend on what came earlier in the
  // file, such as the time of the first pass, which a thread that starts in the middle does not
  // see by itself.
  const std::vector<std::vector<std::string>> views = {
      {"check"},
      {"collapse"},
      {"collapse", "--per-thread", "--state", "all", "--from", "0.2", "--to", "1.1"},
      {"top", "--state", "all", "--instrumented", "exclude"},
      {"stats"},
      {"stats", "--episode", "8", "--from", "0.5"},
      {"flame", "--per-thread", "--dotted"},
  };
  for (const std::string &f : files) {
    for (const auto &view : views) {
      std::vector<std::string> args = view;
      args.push_back(f);
      args.push_back("--jobs");
      args.push_back("1");
      const run_result one = sptrace(args);
      for (const char *jobs : {"2", "3", "8"}) {
        // Replaces the value after --jobs, which is the last argument, so the runs differ in
        // nothing else.
        args.back() = jobs;
        const run_result many = sptrace(args);
        SCOPED_TRACE(f + " " + view[0] + " " + std::to_string(view.size()) + " --jobs " + jobs);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.out, one.out);
        // Messages are compared too: a damaged chunk or a dropped pass has to be reported in the
        // same words, with the same numbers and in the same order as with one thread.
        EXPECT_EQ(many.err, one.err);
      }
    }
  }
}

// Several traces read as one: counts add, --per-file tells them apart, and
// a file that is damaged or missing is named while the others still count.
TEST(Sptrace, ManyTracesCountAsTheSumOfEach) {
  const std::vector<std::string> files = {
      write_trace("a.trace", fixture::trace_file(varied_trace_text(2, 120), 3000)),
      write_trace("b.trace", fixture::trace_file(varied_trace_text(3, 80), 1 << 20)),
      write_trace("c.trace", fixture::trace_file(varied_trace_text(4, 150), 2000, true)),
  };
  // Takes both figures from the heading of top. If the heading is missing the result is (-1, -1),
  // which cannot be taken for a trace without samples.
  auto totals = [](const std::string &out) {
    long samples = -1, passes = -1;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"((\d+) samples in (\d+) passes)")))
      samples = std::stol(m[1]), passes = std::stol(m[2]);
    return std::make_pair(samples, passes);
  };
  for (const std::vector<std::string> &opts :
       {std::vector<std::string>{}, {"--state", "all", "--per-thread", "--from", "0.1", "--to", "0.3"}}) {
    std::map<std::string, long> sum, per_file;
    long samples = 0, passes = 0;
    for (const std::string &f : files) {
      std::vector<std::string> args = {"collapse", f};
      args.insert(args.end(), opts.begin(), opts.end());
      for (const auto &[stack, n] : parse_folded(sptrace(args).out)) {
        sum[stack] += n;
        // With --per-file the path as given on the command line becomes the root frame, so the
        // expected stacks are those of the single runs with the path put in front.
        per_file[f + ";" + stack] += n;
      }
      // top runs with the same file and options as collapse just did, as only the command word
      // changes.
      args[0] = "top";
      const auto [s, p] = totals(sptrace(args).out);
      samples += s;
      passes += p;
    }
    std::vector<std::string> args = {"collapse"};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), opts.begin(), opts.end());
    const run_result merged = sptrace(args);
    EXPECT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(parse_folded(merged.out), sum);
    args.push_back("--per-file");
    EXPECT_EQ(parse_folded(sptrace(args).out), per_file);
    args.pop_back();
    args[0] = "top";
    EXPECT_EQ(totals(sptrace(args).out), std::make_pair(samples, passes));
    // Makes sure that the filters left something to add up; sums of nothing would agree as well.
    EXPECT_GT(samples, 100);
  }

  // One file cut inside a chunk, one missing: both named, the rest counted.
  const std::string whole = fixture::read_file(files[1]);
  const std::string cut = write_trace("cut.trace", whole.substr(0, whole.size() - 5));
  const std::string missing = scratch("missing.trace");
  const run_result partial = sptrace({"collapse", files[0], cut, missing, files[2]});
  // Two of four files are good, so the result is partial and the status is 3. When no file can be
  // read at all, as in the last run of this part, it is 2.
  EXPECT_EQ(partial.status, 3);
  EXPECT_NE(partial.err.find(cut + ": damaged chunk 0"), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find(missing + ": No such file"), std::string::npos) << partial.err;
  // The expected sum comes from the first and the last file, read one at a time.
  std::map<std::string, long> rest;
  for (const std::string &f : {files[0], files[2]})
    for (const auto &[stack, n] : parse_folded(sptrace({"collapse", f}).out)) rest[stack] += n;
  EXPECT_EQ(parse_folded(partial.out), rest);
  EXPECT_EQ(sptrace({"collapse", missing, scratch("missing-too.trace")}).status, 2);

  // cat gives the texts one after the other, check reports each file.
  EXPECT_EQ(sptrace({"cat", files[0], files[1]}).out, sptrace({"cat", files[0]}).out + sptrace({"cat", files[1]}).out);
  const run_result checked = sptrace({"check", files[0], missing, files[2]});
  // For check a missing file makes the status 2 even though the other two are clean, and both of
  // those still have to be reported under their names.
  EXPECT_EQ(checked.status, 2);
  for (const std::string &f : {files[0], files[2]})
    EXPECT_NE(checked.out.find(f + ": "), std::string::npos) << checked.out;
}
