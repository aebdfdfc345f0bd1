// sptrace, the command line, run as a program on fixture traces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_file.h"
#include "trace_fixture.h"

#ifndef SPTRACE_BIN
#error "SPTRACE_BIN must name the sptrace program"
#endif

namespace {

struct run_result {
  int status = -1;
  std::string out, err;
};

// A scratch file of this test program, removed when the program ends.
std::string scratch(const std::string &name) {
  static std::deque<sptest::TempFile> files;
  return files.emplace_back(name).path();
}

std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

run_result sptrace(const std::vector<std::string> &args) {
  static const std::string out = scratch("out"), err = scratch("err");
  std::string cmd = quote(SPTRACE_BIN);
  for (const std::string &a : args) cmd += " " + quote(a);
  cmd += " >" + quote(out) + " 2>" + quote(err);
  run_result r;
  int w = system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  r.out = fixture::read_file(out);
  r.err = fixture::read_file(err);
  return r;
}

std::string write_trace(const std::string &name, std::string_view file) {
  std::string path = scratch(name);
  EXPECT_TRUE(fixture::write_file(path, file));
  return path;
}

using fixture::end;
using fixture::sample;
using fixture::thread;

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
  t += thread(5, kRunnable, "main", 1, {"track\tLzor/instrumentation/EpisodeTracker;", "main\tLapp/Main;"}, true);
  t += thread(1, kWaiting, "waiter", 5, {"wait\tLjava/lang/Object;"});
  t += end(1201000000);
  return t;
}

std::string small_trace() {
  static std::string path = write_trace("small.trace", fixture::trace_file(small_trace_text(), 100, true));
  return path;
}

// Parses folded stacks back: every line is "frame;frame;... count".
std::map<std::string, long> parse_folded(const std::string &text) {
  std::map<std::string, long> stacks;
  std::istringstream in(text);
  std::string line;
  const std::regex folded(R"(^([^; ][^;]*(;[^;]+)*) ([1-9][0-9]*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, folded)) << "not a folded line: " << line;
    if (!m.empty()) stacks[m[1]] += std::stol(m[3]);
  }
  return stacks;
}

}  // namespace

TEST(Sptrace, CatGivesTheTextBack) {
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
    EXPECT_EQ(parse_folded(out.out), r.stacks);
  }
}

TEST(Sptrace, TopCountsSelfOnceAndTotalOncePerStack) {
  // Recursion: a frame that occurs twice in one stack counts once in total.
  std::string t = fixture::header_records();
  t += sample(2, 1, "e", 10);
  t += thread(3, kRunnable, "a", 1, {"f\tLx/R;", "f\tLx/R;", "main\tLx/R;"});
  t += thread(2, kRunnable, "b", 2, {"g\tLx/R;", "main\tLx/R;"});
  t += end(20);
  run_result r = sptrace({"top", write_trace("recursion.trace", fixture::trace_file(t, 1 << 20))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 samples in 1 passes"), std::string::npos) << r.out;
  // self, self%, total, total%, method
  const std::regex row(R"( +(\d+) +([\d.]+)% +(\d+) +([\d.]+)%  (\S+))");
  std::map<std::string, std::pair<int, int>> seen;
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
  auto has = [&](const std::string &s) { EXPECT_NE(o.find(s), std::string::npos) << "missing: " << s << "\n" << o; };
  has("passes                     3 (3 with end record)");
  has("time span                  201.00 ms");
  // pauses: 99 ms twice; agent time: 1 ms each pass
  has("pause between passes       mean 99.00 ms, p50 99.00 ms, p99 99.00 ms  (2)");
  has("agent time per pass        mean 1.00 ms, p50 1.00 ms, p99 1.00 ms, max 1.00 ms  (3)");
  has("thread samples             7 of 5 threads");
  const std::regex state(R"(  (runnable|runnable, in native|blocked \(monitor entry\)|waiting|sleeping|other) +(\d+))");
  std::map<std::string, int> by;
  for (std::sregex_iterator it(o.begin(), o.end(), state), e; it != e; ++it) by[(*it)[1]] = std::stoi((*it)[2]);
  EXPECT_EQ(by, (std::map<std::string, int>{{"runnable", 3},
                                            {"runnable, in native", 1},
                                            {"blocked (monitor entry)", 1},
                                            {"waiting", 1},
                                            {"sleeping", 1},
                                            {"other", 0}}));
  has("           2  7  req-a");
  has("           1  8  req-b");
}

// Line feeds and tabs in names: the grammar checker names the line, the views
// keep every other thread of the trace.
TEST(Sptrace, BrokenNamesAreReportedAndTheViewsResynchronise) {
  std::string t = fixture::header_records();
  t += sample(3, 1, "e", 1000);
  t += thread(1, kRunnable, "split\nname", 1, {"lost\tLx/A;"});  // lines 5 and 6
  t += thread(1, kRunnable, "tab\there", 2, {"kept\tLx/B;"});
  t += thread(1, kRunnable, "after", 3, {"also\tLx/C;"});
  t += end(2000);
  t += sample(1, 1, "e", 3000);
  t += thread(1, kRunnable, "next", 4, {"next\tLx/D;"});
  t += end(4000);
  const std::string path = write_trace("names.trace", fixture::trace_file(t, 1 << 20));

  run_result check = sptrace({"check", path});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("first fault: line 5 "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("line 9 "), std::string::npos) << check.out;  // the tab
  EXPECT_NE(check.out.find("thread name holds a tab"), std::string::npos) << check.out;

  run_result c = sptrace({"collapse", "--per-thread", path});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(parse_folded(c.out),
            (std::map<std::string, long>{{"tab\there;x/B.kept", 1}, {"after;x/C.also", 1}, {"next;x/D.next", 1}}));
}

TEST(Sptrace, CheckAcceptsAgentTracesAndPointsAtTheFirstFault) {
  run_result ok = sptrace({"check", small_trace()});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("4 chunks (1 empty)"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("3 passes (3 whole), 7 thread records of 5 threads, 11 frame records"), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("clean"), std::string::npos);

  const std::string base = small_trace_text();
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
  ASSERT_GE(starts.size(), 4u);
  const std::string cut = write_trace("cut.trace", file.substr(0, starts[2] + 7));
  const std::string whole = write_trace("whole.trace", file.substr(0, starts[2]));

  for (const char *view : {"collapse", "top", "stats"}) {
    SCOPED_TRACE(view);
    run_result partial = sptrace({view, cut}), clean = sptrace({view, whole});
    EXPECT_EQ(partial.status, 3);
    EXPECT_EQ(clean.status, 0);
    std::string same = partial.out;  // titles name the file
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
  uint32_t x = 2463534242u;
  for (char &ch : junk) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = char(x);
  }
  junk[0] = char(0x9c);  // a length prefix far beyond any chunk
  const std::string random = write_trace("random.trace", junk);
  for (const char *cmd : {"cat", "check", "stats", "collapse", "top", "flame"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(sptrace({cmd, random}).status, 2);
  }
  const std::string empty = write_trace("empty.trace", "");
  EXPECT_EQ(sptrace({"check", empty}).status, 1);
  EXPECT_EQ(sptrace({"collapse", empty}).status, 0);
  EXPECT_EQ(sptrace({"check", scratch("does-not-exist")}).status, 2);
  EXPECT_EQ(sptrace({"collapse", "--state", "bogus", small_trace()}).status, 64);
  EXPECT_EQ(sptrace({"frobnicate", small_trace()}).status, 64);
}

TEST(Sptrace, FlameEmbedsNamesAsEscapedDataOnly) {
  std::string t = fixture::header_records();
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
  for (size_t p = page.find("<script"); p != std::string::npos; p = page.find("<script", p + 1)) scripts++;
  EXPECT_EQ(scripts, 2u);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
  // é stays one character, the VM's surrogate pair one code point, 0xFF the replacement.
  EXPECT_NE(page.find("q\\u0022\\u0027\\u005c\\u00e9\\ud83d\\ude00\\ufffd"), std::string::npos);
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
  for (size_t cut = text.find("b\tLapp/A;"); cut != std::string::npos; cut = text.find("b\tLapp/A;", cut + 300)) {
    file += fixture::chunk(std::string_view(text).substr(from, cut + 3 - from));
    from = cut + 3;
  }
  file += fixture::chunk(std::string_view(text).substr(from));
  run_result r = sptrace({"collapse", write_trace("split.trace", file)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "app/A.a;app/A.b;app/A.c 8\n");
}

// The command line says what is wrong with the word that is wrong, and each
// command's help lists what that command takes.
TEST(Sptrace, CommandLineNamesTheBadWordAndHelpsPerCommand) {
  const std::string empty = write_trace("empty-cli.trace", "");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string in_out, in_err, not_in_out;
  };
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
      {{"check", empty}, 1, "empty file, no chunks", "", "faults"},
  };
  for (const row &r : rows) {
    std::string label;
    for (const std::string &a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    const run_result res = sptrace(r.args);
    EXPECT_EQ(res.status, r.status) << res.out << res.err;
    EXPECT_NE(res.out.find(r.in_out), std::string::npos) << res.out;
    EXPECT_NE(res.err.find(r.in_err), std::string::npos) << res.err;
    if (!r.not_in_out.empty()) {
      EXPECT_EQ(res.out.find(r.not_in_out), std::string::npos) << res.out;
    }
  }
}
