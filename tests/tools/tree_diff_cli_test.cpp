// `sptrace tree` and `sptrace diff` run as programs on fixture traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sptrace_run.h"
#include "temp_file.h"
#include "trace_fixture.h"

namespace {

using sptest::run_result;

run_result sptrace(const std::vector<std::string> &args) {
  static const std::string out = sptest::scratch_file("out"), err = sptest::scratch_file("err");
  return sptest::run_sptrace(args, out, err);
}

// Ten passes of one runnable thread, episode "a" then "b":
//   a: run;work;parse x4, run;work x1        b: run;work;parse x1, run;idle x4
// and a sleeping thread in every pass, which the default state filter leaves out.
std::string two_episode_trace() {
  std::string t = fixture::header_records();
  int64_t time = 1000000000;
  auto pass = [&](const std::string &episode, const std::vector<std::string> &frames) {
    t += fixture::sample(2, 1, episode, time);
    t += fixture::thread(int(frames.size()), 0x5, "main", 1, frames);
    t += fixture::thread(1, 0xC1, "sleeper", 2, {"sleep\tLjava/lang/Thread;"});
    t += fixture::end(time + 100000);
    time += 10000000;
  };
  const std::vector<std::string> parse = {"parse\tLapp/P;", "work\tLapp/W;", "run\tLapp/R;"};
  const std::vector<std::string> work = {"work\tLapp/W;", "run\tLapp/R;"};
  const std::vector<std::string> idle = {"idle\tLapp/I;", "run\tLapp/R;"};
  for (int i = 0; i < 4; i++) pass("a", parse);
  pass("a", work);
  pass("b", parse);
  for (int i = 0; i < 4; i++) pass("b", idle);
  const std::string path = sptest::scratch_file("episodes.trace");
  EXPECT_TRUE(fixture::write_file(path, fixture::trace_file(t, 1 << 20)));
  return path;
}

// The lines of out after its first blank line (the title above it names the file).
std::string body(const std::string &out) {
  const size_t at = out.find("\n\n");
  return at == std::string::npos ? out : out.substr(at + 2);
}

TEST(TreeCli, CallTreeCallersAndPruning) {
  const std::string trace = two_episode_trace();
  const std::string head = "  total%   self%   samples  method\n";
  struct tcase {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--min-percent", "0"},
       head + " 100.00%   0.00%        10  app/R.run\n"
              "  60.00%  10.00%         6    app/W.work\n"
              "  50.00%  50.00%         5      app/P.parse\n"
              "  40.00%  40.00%         4    app/I.idle\n"},
      {{"--min-percent", "45"},
       head + " 100.00%   0.00%        10  app/R.run\n"
              "  60.00%  10.00%         6    app/W.work\n"
              "  50.00%  50.00%         5      app/P.parse\n"},
      {{"--inverted", "--min-percent", "0", "--dotted"},
       head + "  50.00%   0.00%         5  app.P.parse\n"
              "  50.00%   0.00%         5    app.W.work\n"
              "  50.00%  50.00%         5      app.R.run\n"
              "  40.00%   0.00%         4  app.I.idle\n"
              "  40.00%  40.00%         4    app.R.run\n"
              "  10.00%   0.00%         1  app.W.work\n"
              "  10.00%  10.00%         1    app.R.run\n"},
      {{"--min-percent", "0", "--episode-name", "^b$"},
       head + " 100.00%   0.00%         5  app/R.run\n"
              "  80.00%  80.00%         4    app/I.idle\n"
              "  20.00%   0.00%         1    app/W.work\n"
              "  20.00%  20.00%         1      app/P.parse\n"},
  };
  for (const tcase &c : cases) {
    std::vector<std::string> args = {"tree", trace};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = sptrace(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r.out), c.want) << r.out;
  }
  const run_result r = sptrace({"tree", trace, "--min-percent", "x"});
  EXPECT_EQ(r.status, 64) << r.err;
}

TEST(DiffCli, EpisodesOrTimeRangesOfOneTraceAndUsage) {
  const std::string trace = two_episode_trace();
  // The same halves by their episodes and by their times (episode b starts 50 ms in); a base time range
  // stands for itself, whatever --from the new side has.
  for (const std::vector<std::string> &sides :
       {std::vector<std::string>{"--episode-name", "^b$", "--base-episode-name", "^a$"},
        std::vector<std::string>{"--from", "0.045", "--base-to", "0.045"}}) {
    std::vector<std::string> args = {"diff", trace};
    args.insert(args.end(), sides.begin(), sides.end());
    const run_result r = sptrace(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Self shares: parse 80% -> 20%, idle 0% -> 80%, work 20% -> 0%.
    EXPECT_NE(r.out.find("\nMethods whose self share changed most:\n"
                         "   base%     new%   change  method\n"
                         "   0.00%   80.00%   +80.00  app/I.idle\n"
                         "  80.00%   20.00%   -60.00  app/P.parse\n"
                         "  20.00%    0.00%   -20.00  app/W.work\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("base: 5 samples in 5 passes; new: 5 samples in 5 passes"), std::string::npos) << r.out;
  }
  struct usage {
    std::vector<std::string> args;
  } usages[] = {
      {{"diff", trace}},                                // one trace and no base selection
      {{"diff", trace, trace, trace}},                  // three sides
      {{"diff", trace, "--base-from", "soon"}},         // not seconds
      {{"tree", trace, "--base-episode-name", "^a$"}},  // only diff takes a base
  };
  for (const usage &u : usages) {
    const run_result e = sptrace(u.args);
    EXPECT_EQ(e.status, 64) << u.args.size() << " " << e.err;
  }
}

}  // namespace
