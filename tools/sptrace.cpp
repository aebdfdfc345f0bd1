// sptrace.cpp - the command line of the trace reader.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "views.h"

using namespace sptrace;

namespace {

const char kUsage[] =
    "usage: sptrace COMMAND [OPTIONS] FILE      (FILE \"-\" reads standard input)\n"
    "\n"
    "Commands:\n"
    "  cat FILE             the trace text, exactly as the agent wrote it\n"
    "  check FILE           validate chunks, blocks and records; exit 0 clean, 1 faults, 2 unreadable\n"
    "  stats FILE           passes, pauses, agent time per pass, threads, states, episodes\n"
    "  collapse FILE        folded stacks (root first, ';'-joined, a space, the count) for\n"
    "                       flamegraph.pl, speedscope or inferno\n"
    "  flame FILE -o OUT    a self-contained interactive flame graph in one HTML file\n"
    "  top FILE             hottest methods by self and by total samples\n"
    "\n"
    "Filters (collapse, flame, top, stats):\n"
    "  --thread REGEX       threads whose name contains a match of REGEX (ECMAScript syntax)\n"
    "  --state LIST         runnable, native, blocked, waiting, sleeping or all, comma-separated\n"
    "                       (default: runnable; stats: all). From the JVMTI state bits:\n"
    "                       runnable 0x4, native 0x400000, blocked on monitor entry 0x400,\n"
    "                       waiting 0x80 (not sleeping), sleeping 0x40. A runnable thread in\n"
    "                       native code may be blocked in I/O all the same; 'all' gives the\n"
    "                       wall-clock view.\n"
    "  --episode ID         passes whose tracker thread id (sample record) is ID\n"
    "  --episode-name REGEX passes whose tracker thread name matches REGEX\n"
    "  --from SECONDS       passes at or after this time since the first sample\n"
    "  --to SECONDS         passes at or before this time since the first sample\n"
    "  --instrumented only|exclude\n"
    "                       threads with (only) or without (exclude) a frame of zor/instrumentation\n"
    "View options:\n"
    "  --per-thread         thread name as the root frame (collapse, flame)\n"
    "  --dotted             frames as java.lang.String.length instead of java/lang/String.length\n"
    "  --limit N            rows per table (top, stats; default 20)\n"
    "  -o, --output FILE    output file of flame (default: standard output)\n"
    "\n"
    "A thread whose stack has more frames than the trace holds gets a [truncated] root.\n"
    "Exit status: 0 done, 1 check found faults, 2 unreadable input, 3 partial result\n"
    "(damaged file: every whole chunk before the damage was used), 64 usage error.\n";

int usage_error(const std::string &msg) {
  fprintf(stderr, "sptrace: %s\n(sptrace --help shows the usage)\n", msg.c_str());
  return kExitUsage;
}

bool parse_states(const std::string &text, unsigned &mask) {
  mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string w = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (w == "runnable")
      mask |= st_runnable;
    else if (w == "native")
      mask |= st_native;
    else if (w == "blocked")
      mask |= st_blocked;
    else if (w == "waiting")
      mask |= st_waiting;
    else if (w == "sleeping")
      mask |= st_sleeping;
    else if (w == "all")
      mask |= st_all;
    else
      return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask != 0;
}

bool parse_seconds(const char *s, double &v) {
  char *end;
  errno = 0;
  v = strtod(s, &end);
  return *s && !*end && errno == 0 && v == v;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  options o;
  o.command = argv[1];
  if (o.command == "-h" || o.command == "--help" || o.command == "help") {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  const std::string &cmd = o.command;
  const bool is_view = cmd == "collapse" || cmd == "flame" || cmd == "top";
  const bool takes_filters = is_view || cmd == "stats";
  if (!is_view && !takes_filters && cmd != "cat" && cmd != "check") return usage_error("unknown command '" + cmd + "'");

  bool have_file = false;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return kExitOk;
    }
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      const bool filter = a == "--thread" || a == "--state" || a == "--episode" || a == "--episode-name" ||
                          a == "--from" || a == "--to" || a == "--instrumented";
      const bool view_opt = a == "--per-thread" || a == "--dotted";
      if ((filter && !takes_filters) || (view_opt && !is_view) || ((a == "-o" || a == "--output") && cmd != "flame") ||
          (a == "--limit" && cmd != "top" && cmd != "stats"))
        return usage_error("option " + a + " does not apply to " + cmd);
      const char *v = nullptr;
      if (!view_opt && !(v = value())) {
        if (filter || a == "-o" || a == "--output" || a == "--limit")
          return usage_error("option " + a + " needs a value");
      }
      try {
        if (a == "--thread") {
          o.thread_text = v;
          o.thread_re.emplace(o.thread_text, std::regex::ECMAScript | std::regex::optimize);
        } else if (a == "--episode-name") {
          o.episode_name_text = v;
          o.episode_re.emplace(o.episode_name_text, std::regex::ECMAScript | std::regex::optimize);
        } else if (a == "--state") {
          if (!parse_states(v, o.state_mask))
            return usage_error("--state takes runnable, native, blocked, waiting, sleeping or all");
          o.state_text = v;
        } else if (a == "--episode") {
          if (!parse_i64(v, o.episode_id)) return usage_error("--episode takes a decimal thread id");
          o.episode_id_set = true;
        } else if (a == "--from") {
          if (!parse_seconds(v, o.from)) return usage_error("--from takes seconds");
          o.from_set = true;
        } else if (a == "--to") {
          if (!parse_seconds(v, o.to)) return usage_error("--to takes seconds");
          o.to_set = true;
        } else if (a == "--instrumented") {
          if (std::strcmp(v, "only") == 0)
            o.instrumented = 1;
          else if (std::strcmp(v, "exclude") == 0)
            o.instrumented = -1;
          else
            return usage_error("--instrumented takes only or exclude");
        } else if (a == "--per-thread") {
          o.per_thread = true;
        } else if (a == "--dotted") {
          o.dotted = true;
        } else if (a == "-o" || a == "--output") {
          o.output = v;
        } else if (a == "--limit") {
          int64_t n;
          if (!parse_i64(v, n) || n < 1) return usage_error("--limit takes a positive number");
          o.limit = size_t(n);
        } else {
          return usage_error("unknown option " + a);
        }
      } catch (const std::regex_error &e) {
        return usage_error("bad regular expression '" + std::string(v) + "': " + e.what());
      }
      continue;
    }
    if (have_file) return usage_error("more than one trace file given");
    o.file = a;
    have_file = true;
  }
  if (!have_file) return usage_error(cmd + " needs a trace file");
  if (o.state_mask == 0) {
    o.state_mask = is_view ? unsigned(st_runnable) : unsigned(st_all);
    o.state_text = is_view ? "runnable" : "all";
  }

  if (cmd == "cat") return run_cat(o);
  if (cmd == "check") return run_check(o);
  if (cmd == "stats") return run_stats(o);
  if (cmd == "collapse") return run_collapse(o);
  if (cmd == "top") return run_top(o);
  return run_flame(o);
}
