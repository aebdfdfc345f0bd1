// command_line.cpp - the tables of commands and options, and what is made of
// them: the usage text, the checks of which command takes what, the parsing.
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef SPTRACE_VERSION
#error "SPTRACE_VERSION must give the project's version"
#endif

namespace sptrace {

namespace {

// ---- values ----------------------------------------------------------------

bool set_regex(std::string &text, std::optional<std::regex> &re, const char *v, std::string &error) {
  // The constructor of std::regex throws on a bad pattern, and this is the only place that catches
  // it, so a typing mistake becomes a usage error instead of ending the program. The optimize flag
  // accepts slower compiling in return for faster matching, which pays when one pattern is tried
  // on many names.
  try {
    re.emplace(v, std::regex::ECMAScript | std::regex::optimize);
  } catch (const std::regex_error &e) {
    // Error texts of the value functions begin with a verb and leave out the option, because
    // parse_command_line puts the option as typed in front: "--thread takes a regular expression,
    // not '('" and then the library's reason in brackets.
    error = "takes a regular expression, not '" + std::string(v) + "' (" + e.what() + ")";
    return false;
  }
  // The text is stored only once the pattern has compiled, so text and re describe the same
  // pattern. A second use of the same option replaces both; options that add up go through
  // add_regex instead.
  text = v;
  return true;
}

// Parses s as a whole into v, and raises set only on success. v is written before the checks, so
// after a false return it may hold a value that was refused. Negative numbers pass here; callers
// that need a lower bound test it themselves.
bool set_seconds(const char *s, double &v, bool &set, std::string &error) {
  char *end;
  // strtod reports a range error through errno but never clears it, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  v = strtod(s, &end);
  // Each test catches a different case: an empty string, which strtod would turn into 0 with end
  // at the terminator; trailing text, as in "5s", where end stops at the 's'; a number out of
  // range, as 1e999; and "nan", the one value that differs from itself.
  if (!*s || *end || errno != 0 || v != v) {
    error = "takes seconds, not '" + std::string(s) + "'";
    return false;
  }
  set = true;
  return true;
}

bool apply_thread(options &o, const char *v, std::string &e) { return set_regex(o.thread_text, o.thread_re, v, e); }
bool apply_episode_name(options &o, const char *v, std::string &e) {
  return set_regex(o.episode_name_text, o.episode_re, v, e);
}
bool apply_from(options &o, const char *v, std::string &e) { return set_seconds(v, o.from, o.from_set, e); }
bool apply_to(options &o, const char *v, std::string &e) { return set_seconds(v, o.to, o.to_set, e); }

// The text is kept beside the mask only after the list has parsed. parse_command_line reads a mask
// of 0 as "no --state given" and then fills in both fields from the command's default.
bool apply_state(options &o, const char *v, std::string &e) {
  if (!parse_class_list(v, o.state_mask, e)) return false;
  o.state_text = v;
  return true;
}
// A repeatable pattern option: its text and its compiled form appended.
bool add_regex(std::vector<std::string> &texts, std::vector<std::regex> &res, const char *v, std::string &error) {
  // Compiling goes into locals first, so a refused pattern leaves both vectors as they were.
  std::optional<std::regex> re;
  std::string text;
  if (!set_regex(text, re, v, error)) return false;
  // Both vectors grow together, which keeps texts[i] the source of res[i]. The dereference below
  // relies on set_regex having returned true, since only then does re hold a value.
  texts.push_back(text);
  res.push_back(std::move(*re));
  return true;
}
bool apply_exclude_thread(options &o, const char *v, std::string &e) {
  return add_regex(o.exclude_thread_text, o.exclude_thread_re, v, e);
}
bool apply_include_frame(options &o, const char *v, std::string &e) {
  return add_regex(o.include_frame_text, o.frames.include, v, e);
}
bool apply_exclude_frame(options &o, const char *v, std::string &e) {
  return add_regex(o.exclude_frame_text, o.frames.exclude, v, e);
}
bool apply_hide_frame(options &o, const char *v, std::string &e) {
  return add_regex(o.hide_frame_text, o.frames.hide, v, e);
}
bool apply_idle_frame(options &o, const char *v, std::string &e) {
  return add_regex(o.idle_frame_text, o.frames.idle.extra, v, e);
}
// The assignment's own value, true, doubles as the success result. Options of this kind have no
// value name in kOptions, so the value argument arrives as a null pointer and is left unnamed
// here; the other switch options work the same way.
bool apply_raw_names(options &o, const char *, std::string &) { return o.raw_names = true; }
bool apply_episode(options &o, const char *v, std::string &e) {
  if (!parse_i64(v, o.episode_id)) {
    e = "takes a decimal thread id, not '" + std::string(v) + "'";
    return false;
  }
  // Whether the option was given is kept in a flag of its own, so that the number itself need not
  // reserve a value for "not given".
  o.episode_id_set = true;
  return true;
}
// The two words map to a sign: 1 keeps the threads with an instrumentation frame, -1 those without
// one. The comparison is exact, so "Only" is refused.
bool apply_instrumented(options &o, const char *v, std::string &e) {
  if (std::strcmp(v, "only") == 0) {
    o.instrumented = 1;
  } else if (std::strcmp(v, "exclude") == 0) {
    o.instrumented = -1;
  } else {
    e = "takes only or exclude, not '" + std::string(v) + "'";
    return false;
  }
  return true;
}
bool apply_per_thread(options &o, const char *, std::string &) { return o.per_thread = true; }
// Grouping the virtual threads only means something when threads are the roots, so this option
// switches per_thread on as well; giving --per-thread beside it changes nothing.
bool apply_group_virtual(options &o, const char *, std::string &) { return o.per_thread = o.group_virtual = true; }
bool apply_dotted(options &o, const char *, std::string &) { return o.dotted = true; }
bool apply_output(options &o, const char *v, std::string &) {
  o.output = v;
  return true;
}
bool apply_per_file(options &o, const char *, std::string &) { return o.per_file = true; }
bool apply_jobs(options &o, const char *v, std::string &e) {
  int64_t n;
  // 0 is refused because run_check reads a jobs field of 0 as "not given" and then asks
  // default_jobs(). The upper bound also keeps the cast to unsigned below from losing anything.
  if (!parse_i64(v, n) || n < 1 || n > 256) {
    e = "takes a number of threads from 1 to 256, not '" + std::string(v) + "'";
    return false;
  }
  o.jobs = unsigned(n);
  return true;
}
bool apply_limit(options &o, const char *v, std::string &e) {
  int64_t n;
  // The lower bound comes before the cast to size_t, where a negative number would turn into a
  // huge row count.
  if (!parse_i64(v, n) || n < 1) {
    e = "takes a positive number, not '" + std::string(v) + "'";
    return false;
  }
  o.limit = size_t(n);
  return true;
}

bool apply_sampling_ratio(options &o, const char *v, std::string &e) {
  int64_t n;
  // The number is parsed in 64 bits and then held to the range of a 32-bit int, so 2147483647 is
  // accepted and 2147483648 refused. Zero and negative values within that range pass.
  if (!parse_i64(v, n) || n < INT32_MIN || n > INT32_MAX) {
    e = "takes the run's zor.profiler.samplingRatio in microseconds, not '" + std::string(v) + "'";
    return false;
  }
  o.sampling_ratio = n;
  o.sampling_ratio_set = true;
  return true;
}

bool apply_min_percent(options &o, const char *v, std::string &e) {
  char *end;
  errno = 0;
  const double x = strtod(v, &end);
  // The range test is written as a negated "inside" rather than as "x < 0 || x > 100" because
  // comparisons with NaN are false: this form refuses "nan", the other would let it through. Both
  // ends are allowed, so 0 and 100 are valid.
  if (!*v || *end || errno != 0 || !(x >= 0 && x <= 100)) {
    e = "takes a percentage from 0 to 100, not '" + std::string(v) + "'";
    return false;
  }
  o.min_percent = x;
  return true;
}
bool apply_inverted(options &o, const char *, std::string &) { return o.inverted = true; }
bool apply_base_episode_name(options &o, const char *v, std::string &e) {
  return set_regex(o.base_episode_name_text, o.base_episode_re, v, e);
}
bool apply_base_from(options &o, const char *v, std::string &e) {
  return set_seconds(v, o.base_from, o.base_from_set, e);
}
bool apply_base_to(options &o, const char *v, std::string &e) { return set_seconds(v, o.base_to, o.base_to_set, e); }

bool apply_follow(options &o, const char *, std::string &) { return o.follow = true; }
// For options where zero makes no sense. The flag that set_seconds fills is dropped, since these
// options keep no separate record of having been given.
bool set_positive_seconds(const char *v, double &out, std::string &e) {
  bool set;
  if (!set_seconds(v, out, set, e)) return false;
  // set_seconds has already ruled out text that is no number, so what reaches the second message
  // is a well-formed value such as 0 or -3.
  if (out > 0) return true;
  e = "takes seconds above 0, not '" + std::string(v) + "'";
  return false;
}
bool apply_window(options &o, const char *v, std::string &e) { return set_positive_seconds(v, o.window_seconds, e); }
bool apply_idle(options &o, const char *v, std::string &e) { return set_positive_seconds(v, o.idle_seconds, e); }
bool apply_agent(options &o, const char *v, std::string &) {
  o.agent_path = v;
  return true;
}
bool apply_attach_seconds(options &o, const char *v, std::string &e) {
  bool set;
  // Unlike the window and idle times, 0 is allowed here: it asks attach not to wait for the first
  // chunk at all.
  if (!set_seconds(v, o.attach_seconds, set, e)) return false;
  if (o.attach_seconds >= 0) return true;
  e = "takes seconds, 0 or more, not '" + std::string(v) + "'";
  return false;
}

// ---- the tables --------------------------------------------------------------

constexpr unsigned kViews = k_reads_samples | k_shows_stacks;

// Each row gives the name, synopsis, help, traits, default state classes, least and greatest
// number of FILE arguments (-1 for no limit) and the function to run. The row order is the order
// of the usage text. Commands that read no samples still carry a default state, because
// parse_command_line parses that field for every command.
const command_spec kCommands[] = {
    {"cat", "FILE...", "the trace text, exactly as the agent wrote it (files one after the other)", 0, "all", 1, -1,
     run_cat},
    {"check", "FILE...", "validate chunks, blocks and records of each file; exit 0 clean, 1 faults, 2 unreadable", 0,
     "all", 1, -1, run_check},
    {"stats", "FILE...", "passes, pauses, agent time per pass, threads, states, episodes", k_reads_samples | k_ranks,
     "all", 1, -1, run_stats},
    {"collapse", "FILE...",
     "folded stacks (root first, ';'-joined, a space, the count) for\nflamegraph.pl, speedscope or inferno", kViews,
     "runnable", 1, -1, run_collapse},
    {"flame", "FILE... [-o OUT]",
     "a self-contained interactive flame graph in one HTML file\n(default: on standard output)", kViews | k_writes_file,
     "runnable", 1, -1, run_flame},
    {"timeline", "FILE... [-o OUT]",
     "one lane per thread across time, coloured by state class, episodes above,\nthe stack under the pointer and "
     "the flame graph of a selected time range,\nin one HTML file (default: on standard output); one group of lanes "
     "per file",
     kViews | k_writes_file, "all", 1, -1, run_timeline},
    {"top", "FILE...", "hottest methods by self and by total samples", kViews | k_ranks, "runnable", 1, -1, run_top},

    {"episodes", "FILE",
     "one row per episode: passes, time span, thread samples per state class,\n"
     "and the top self methods of its running samples",
     k_reads_samples | k_ranks, "all", 1, 1, run_episodes},
    {"attach", "PID [--seconds N]",
     "load the agent into the running JVM PID with its JDK's jcmd (or $JAVA_HOME's),\n"
     "say where the trace is written, and wait N seconds (default 10) for its first\n"
     "chunk. The JVM must reach the tracker class: started with the tracker jar\n"
     "on its class path (-cp) or with -Xbootclasspath/a:TRACKER.jar; its\n"
     "zor.profiler.* system properties set the trace's place. The agent stays\n"
     "until the JVM ends; exit 1 when no trace file appeared",
     0, "all", 1, 1, run_attach},
    {"tree", "FILE...", "the call tree in text: total and self shares, indented by calls", kViews, "runnable", 1, -1,
     run_tree},
    {"diff", "BASE NEW [-o OUT]",
     "what changed from BASE to NEW: the methods whose self share changed most,\n"
     "and with -o a flame graph of NEW coloured by the change of each frame's share;\n"
     "or one FILE, its base chosen by --base-episode-name, --base-from, --base-to",
     kViews | k_ranks | k_writes_file, "runnable", 1, 2, run_diff},
    {"pprof", "FILE... -o OUT",
     "a gzip-compressed pprof profile (profile.proto): samples and wall time,\n"
     "with the labels thread, state, episode_id and episode_name",
     k_reads_samples | k_writes_file, "runnable", 1, -1, run_pprof},
    {"speedscope", "FILE... -o OUT",
     "a speedscope profile: one sampled profile per thread, in time order,\nweighted by the pass interval",
     k_reads_samples | k_writes_file, "runnable", 1, -1, run_speedscope},
};

// Group titles used by many rows are named arrays, so that every row of the group holds the same
// pointer: the usage functions compare groups by address, not by text.
const char kFilters[] = "Filters";
const char kView[] = "View options";

// Each row gives the long name, short alias, value name, group, traits, command list, help and
// apply function. A null value name means the option takes no argument. An option reaches a
// command by a shared trait or by being named in the list: --jobs uses both, since check has no
// traits but also reads on several threads. A new option needs only a row and its apply function;
// parsing and help follow from the table.
const option_spec kOptions[] = {
    {"--thread", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "threads whose name contains a match of REGEX (ECMAScript syntax)", apply_thread},
    {"--exclude-thread", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "leave out the threads whose name contains a match (repeatable)", apply_exclude_thread},
    {"--state", nullptr, "LIST", kFilters, k_reads_samples, nullptr,
     "state classes, comma-separated: idle (reported runnable, but in a\n"
     "known wait: I/O, the VM's own), running (runnable, in Java code),\n"
     "native (runnable, in a native method), blocked (monitor entry),\n"
     "waiting, sleeping, other; runnable = running,native; all.\n"
     "Default: runnable for the CPU views, all for stats and timeline.",
     apply_state},
    {"--idle-frame", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "a thread whose innermost frame matches is idle (repeatable; adds to\n"
     "the built-in table of known waits)",
     apply_idle_frame},
    {"--include-frame", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "keep only the samples whose stack has a matching frame (repeatable)", apply_include_frame},
    {"--exclude-frame", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "leave out the samples whose stack has a matching frame (repeatable)", apply_exclude_frame},
    {"--hide-frame", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "drop the matching frames from the stacks shown (repeatable)", apply_hide_frame},
    {"--episode", nullptr, "ID", kFilters, k_reads_samples, nullptr,
     "passes whose tracker thread id (sample record) is ID", apply_episode},
    {"--episode-name", nullptr, "REGEX", kFilters, k_reads_samples, nullptr,
     "passes whose tracker thread name matches REGEX", apply_episode_name},
    {"--from", nullptr, "SECONDS", kFilters, k_reads_samples, nullptr,
     "passes at or after this time since the first sample", apply_from},
    {"--to", nullptr, "SECONDS", kFilters, k_reads_samples, nullptr,
     "passes at or before this time since the first sample", apply_to},
    {"--instrumented", nullptr, "only|exclude", kFilters, k_reads_samples, nullptr,
     "threads with (only) or without (exclude) a frame of zor/instrumentation", apply_instrumented},
    {"--per-thread", nullptr, nullptr, kView, k_shows_stacks, nullptr, "thread name as the root frame",
     apply_per_thread},
    {"--group-virtual", nullptr, nullptr, kView, k_shows_stacks, nullptr,
     "--per-thread, with every virtual thread under one root, [virtual threads]\n"
     "(unnamed ones are otherwise shown as [virtual #ID])",
     apply_group_virtual},
    {"--raw-names", nullptr, nullptr, kView, k_reads_samples, nullptr,
     "generated class names as the trace has them (by default the\n"
     "addresses and counters of lambda, hidden and proxy classes are cut)",
     apply_raw_names},
    {"--dotted", nullptr, nullptr, kView, k_shows_stacks, nullptr,
     "frames as java.lang.String.length instead of java/lang/String.length", apply_dotted},
    {"--limit", nullptr, "N", kView, k_ranks, nullptr, "rows per table (default 20)", apply_limit},
    {"--per-file", nullptr, nullptr, kView, k_shows_stacks, nullptr, "trace file name as the root frame",
     apply_per_file},
    {"--jobs", nullptr, "N", "Reading", k_reads_samples, "check",
     "threads that read each trace file (default: the processors available,\nat most 8; 1: one thread, as a stream)",
     apply_jobs},
    {"--sampling-ratio", nullptr, "US", kView, 0, "stats",
     "the run's zor.profiler.samplingRatio, which the trace does not record:\n"
     "stats then shows how far the interval between passes exceeds the\n"
     "pause it asks for",
     apply_sampling_ratio},
    {"--output", "-o", "FILE", kView, k_writes_file, nullptr, "output file (default: standard output)", apply_output},
    {"--follow", nullptr, nullptr, "Following a trace that grows", 0, "top stats",
     "read the trace while the agent writes it: redraw the table every second\n"
     "(on a terminal, over its screen, like top), reading each chunk once it is\n"
     "whole; Ctrl-C stops and leaves the last table on the terminal",
     apply_follow},
    {"--window", nullptr, "SECONDS", "Following a trace that grows", 0, "top stats",
     "with --follow: over the last SECONDS of the trace instead of the whole run", apply_window},
    {"--seconds", nullptr, "N", "Attaching", 0, "attach",
     "wait at most N seconds for the first chunk (default 10; 0: do not wait)", apply_attach_seconds},
    {"--agent", nullptr, "FILE", "Attaching", 0, "attach",
     "the agent library to load (default: ../lib/libsamplingprofiler.so beside sptrace)", apply_agent},
    {"--idle", nullptr, "SECONDS", "Following a trace that grows", 0, "top stats",
     "with --follow: stop once the file has not grown for SECONDS (default: never)", apply_idle},
    {"--min-percent", nullptr, "P", kView, 0, "tree", "leave out calls under P% of the samples (default 1; 0: all)",
     apply_min_percent},
    {"--inverted", nullptr, nullptr, kView, 0, "tree", "callers: each running method, then what called it",
     apply_inverted},
    {"--base-episode-name", nullptr, "REGEX", "Base of diff", 0, "diff",
     "the base is the passes whose tracker thread name matches REGEX", apply_base_episode_name},
    {"--base-from", nullptr, "SECONDS", "Base of diff", 0, "diff",
     "the base starts at this time since the first sample", apply_base_from},
    {"--base-to", nullptr, "SECONDS", "Base of diff", 0, "diff", "the base ends at this time since the first sample",
     apply_base_to},
};

// ---- what is made of them ------------------------------------------------------

bool takes(const command_spec &c, const option_spec &opt) {
  // One trait in common is enough. An option whose traits are 0 can never match here and depends
  // on its command list alone.
  if (c.traits & opt.traits) return true;
  if (!opt.commands) return false;
  const std::string_view list(opt.commands), name(c.name);
  // Looks for the name as a whole word in a list separated by spaces. In "top stats", "stats" is
  // found at 4 and ends at 9, the list's length, so it matches. A hit inside a longer word fails
  // the boundary test, and the search goes on one character later, so a whole word further along
  // is still found.
  for (size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
    const size_t after = at + name.size();
    if ((at == 0 || list[at - 1] == ' ') && (after == list.size() || list[after] == ' ')) return true;
  }
  return false;
}

// "  NAME  help", the help's lines after the first under its first line.
void add_entry(std::string &out, const std::string &name, const char *help) {
  // The column where help text starts, counted from 0.
  constexpr size_t kColumn = 23;
  std::string line = "  " + name;
  // At least one space must stand between name and help. "  cat FILE..." is 13 characters and gets
  // 10 spaces; a label of 22 gets one; from 23 on, the help starts on a line of its own, indented
  // to the same column.
  line += line.size() + 1 > kColumn ? "\n" + std::string(kColumn, ' ') : std::string(kColumn - line.size(), ' ');
  out += line;
  for (const char *p = help; *p; p++) {
    out.push_back(*p);
    // The help strings in the tables carry bare line feeds, and the indent is added here, so the
    // tables need not know the column.
    if (*p == '\n') out.append(kColumn, ' ');
  }
  out.push_back('\n');
}

std::string option_label(const option_spec &opt) {
  // The alias comes first, giving "-o, --output FILE" for the one option that has one.
  std::string s = opt.alias ? std::string(opt.alias) + ", " + opt.name : std::string(opt.name);
  if (opt.value) s += std::string(" ") + opt.value;
  return s;
}

// Shared by usage() and command_usage(). It starts with a line feed because add_entry ends its
// last line but leaves no blank one.
const char kTrailer[] =
    "\n"
    "Patterns are ECMAScript regular expressions, searched in names as views show them\n"
    "(standard UTF-8; frames as java/util/HashMap.put).\n"
    "A thread whose stack has more frames than the trace holds gets a [truncated] root;\n"
    "threads without frames (the agent's own thread among them) are drawn in no view.\n"
    "Exit status: 0 done, 1 check found faults, 2 unreadable input, 3 partial result\n"
    "(damaged file: every whole chunk before the damage was used), 64 usage error.\n";

std::string usage() {
  std::string out =
      "usage: sptrace COMMAND [OPTIONS] FILE      (FILE \"-\" reads standard input)\n"
      "       sptrace COMMAND --help              the options of one command\n"
      "       sptrace --version\n"
      "\nCommands:\n";
  for (const command_spec &c : kCommands) add_entry(out, std::string(c.name) + " " + c.synopsis, c.help);
  std::vector<const char *> groups;
  for (const option_spec &opt : kOptions) {
    bool seen = false;
    for (const char *g : groups) seen = seen || g == opt.group;
    if (!seen) groups.push_back(opt.group);
  }
  for (const char *g : groups) {
    out += "\n";
    out += g;
    out += ":\n";
    for (const option_spec &opt : kOptions) {
      if (opt.group != g) continue;
      // The help is copied because a line naming the commands that take the option is added to it.
      // The names come from takes(), the same test that parsing uses, so the text cannot disagree
      // with what is accepted: --limit ends in "(stats, top, episodes, diff)".
      std::string help = opt.help, names;
      for (const command_spec &c : kCommands)
        if (takes(c, opt)) names += names.empty() ? c.name : std::string(", ") + c.name;
      help += "\n(" + names + ")";
      add_entry(out, option_label(opt), help.c_str());
    }
  }
  return out + kTrailer;
}

std::string command_usage(const command_spec &c) {
  std::string out = std::string("usage: sptrace ") + c.name + (c.traits ? " [OPTIONS] " : " ") + c.synopsis + "\n";
  out += c.help;
  out += "\n";
  const char *group = nullptr;
  for (const option_spec &opt : kOptions) {
    // Only what the parser would accept for this command is listed. The command names that usage()
    // adds are left out, as the command is already known.
    if (!takes(c, opt)) continue;
    if (opt.group != group) {
      group = opt.group;
      out += std::string("\n") + group + ":\n";
    }
    add_entry(out, option_label(opt), opt.help);
  }
  return out + kTrailer;
}

// Returns the usage status so that a caller can report and leave in one statement. With help_of
// the hint names the command, as in "sptrace top --help"; without it, when the command itself is
// unknown, it points to the general help.
int usage_error(const std::string &msg, const char *help_of = nullptr) {
  fprintf(stderr, "sptrace: %s\n(sptrace %s--help shows the usage)\n", msg.c_str(),
          help_of ? (std::string(help_of) + " ").c_str() : "");
  return kExitUsage;
}

}  // namespace

// Returns -1 when the command should run, with o filled in and command pointing into kCommands;
// any other result is the exit status to end with, the output being already written. On the early
// returns for help and version, command is not touched, so it may be read only after -1.
int parse_command_line(int argc, char **argv, options &o, const command_spec *&command) {
  if (argc < 2) {
    // A missing command is an error, so the text goes to standard error with the usage status; the
    // same text asked for with --help goes to standard output with status 0 and can be piped.
    fputs(usage().c_str(), stderr);
    return kExitUsage;
  }
  o.command = argv[1];
  if (o.command == "-h" || o.command == "--help" || o.command == "help") {
    fputs(usage().c_str(), stdout);
    return kExitOk;
  }
  if (o.command == "--version") {
    printf("sptrace %s\n", SPTRACE_VERSION);
    return kExitOk;
  }
  // Cleared first, since a null pointer after the loop is what marks an unknown command.
  command = nullptr;
  for (const command_spec &c : kCommands)
    if (o.command == c.name) command = &c;
  if (!command) return usage_error("unknown command '" + o.command + "'");
  const command_spec &cmd = *command;

  // Options and files may come in any order, and arguments are handled strictly from left to
  // right: --help after a bad option is not reached, and of two uses of a replacing option the
  // last one counts.
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(command_usage(cmd).c_str(), stdout);
      return kExitOk;
    }
    // A lone "-" is too short to be an option and so counts as a file, which is how standard input
    // is named. For attach, the PID arrives by this same path and ends up in o.files.
    if (a.size() < 2 || a[0] != '-') {
      // Tested before the file is added, so with a maximum of 2 it is the third one that is
      // refused. A negative maximum switches the test off.
      if (cmd.max_files >= 0 && o.files.size() >= size_t(cmd.max_files))
        return usage_error(cmd.max_files == 1 ? "more than one trace file given" : "too many trace files given",
                           cmd.name);
      o.files.push_back(a);
      continue;
    }
    const option_spec *opt = nullptr;
    // The argument must equal the name or alias in full, so neither "--limit=5" nor a shortened
    // "--lim" is recognised; a value is always an argument of its own.
    for (const option_spec &s : kOptions)
      if (a == s.name || (s.alias && a == s.alias)) opt = &s;
    if (!opt) return usage_error("unknown option '" + a + "'", cmd.name);
    // Kept apart from the unknown option above, so that a real option given to the wrong command
    // is reported as such.
    if (!takes(cmd, *opt)) return usage_error("option " + a + " does not apply to " + o.command, cmd.name);
    const char *value = nullptr;
    if (opt->value) {
      // The next argument is taken as the value whatever it looks like, which lets "--from -1"
      // work. It also means that "--thread --help" searches for the pattern "--help" instead of
      // showing the help.
      if (i + 1 >= argc) return usage_error("option " + a + " needs a value (" + opt->value + ")", cmd.name);
      value = argv[++i];
    }
    std::string error;
    if (!opt->apply(o, value, error)) return usage_error(a + " " + error, cmd.name);
  }
  // Can only be judged after the loop, because files may follow the options.
  if (o.files.size() < size_t(cmd.min_files)) return usage_error(o.command + " needs a trace file", cmd.name);
  // Both flags are needed, since the comparison means nothing when only one end was given. Equal
  // times pass: both ends are inclusive, so they select the passes at exactly that time.
  if (o.from_set && o.to_set && o.from > o.to) {
    char buf[128];
    snprintf(buf, sizeof buf, "--from %g is later than --to %g", o.from, o.to);
    return usage_error(buf, cmd.name);
  }
  // The default depends on the command, "runnable" for collapse but "all" for stats, so it is
  // filled in here and not where options is declared. The error text is dropped because the list
  // comes from kCommands, not from the user.
  if (o.state_mask == 0) {
    std::string ignored;
    parse_class_list(cmd.default_state, o.state_mask, ignored);
    o.state_text = cmd.default_state;
  }
  // No exit status is negative, so -1 cannot be mistaken for one.
  return -1;
}

}  // namespace sptrace
