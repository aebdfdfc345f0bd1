// command_line.h - the command line of sptrace: its options, and the tables of
// commands and options that drive the usage text, the checks and the parsing.
//
// A new command is one line in kCommands (command_line.cpp) and a run_NAME
// function in a file of its own; a new option is one line in kOptions, with a
// field in `options` and, for a new kind of value, a small apply function.
#ifndef SPTRACE_COMMAND_LINE_H
#define SPTRACE_COMMAND_LINE_H

#include <cstddef>
#include <string>

#include "profile.h"

namespace sptrace {

// Everything the command line sets: what to read (profile_request, with the
// filters) and how to show it.
struct options : profile_request {
  std::string command;
  std::string output;  // -o
  bool dotted = false;
  size_t limit = 20;  // rows per table
  // stats: the run's samplingRatio (the trace does not record it)
  bool sampling_ratio_set = false;
  int64_t sampling_ratio = 0;
  // --follow (top, stats): read the trace while it grows
  bool follow = false;
  double window_seconds = 0;  // > 0: over the last this many seconds of the trace
  double idle_seconds = 0;    // > 0: stop once the file has not grown for this long
  // attach
  std::string agent_path;      // the agent library (default: lib/ beside bin/sptrace)
  double attach_seconds = 10;  // wait this long for the first chunk (0: do not wait)
  // tree
  double min_percent = 1.0;  // calls under this share of the samples are left out
  bool inverted = false;     // callers of each running method instead of calls
  // diff: the base selection, where it differs from the new one
  std::string base_episode_name_text;
  std::optional<std::regex> base_episode_re;
  bool base_from_set = false, base_to_set = false;
  double base_from = 0, base_to = 0;
};

// What a command does, by which the options it takes are chosen (an option
// names the traits of the commands that take it).
enum command_trait : unsigned {
  k_reads_samples = 1u << 0,  // counts thread samples: the filters apply
  k_shows_stacks = 1u << 1,   // shows stacks of frames (--per-thread, --dotted)
  k_ranks = 1u << 2,          // prints ranked tables (--limit)
  k_writes_file = 1u << 3,    // writes its result to a file (-o)
};

struct command_spec {
  const char *name;
  const char *synopsis;  // what follows the name in the usage: "FILE [-o OUT]"
  const char *help;      // what it gives; '\n' starts another line
  unsigned traits;
  const char *default_state;  // --state when none is given, for k_reads_samples
  int min_files, max_files;   // trace files it takes (max_files -1: any number)
  int (*run)(const options &o);
};

struct option_spec {
  const char *name;      // "--thread"
  const char *alias;     // another spelling ("-o"), or nullptr
  const char *value;     // placeholder of its value ("REGEX"), nullptr for a switch
  const char *group;     // heading it is listed under
  unsigned traits;       // commands with any of these traits take it
  const char *commands;  // and these by name, space-separated ("top stats"), or nullptr
  const char *help;      // '\n' starts another line
  // Sets the option in o; false with the reason in error (the option's name
  // is put before it).
  bool (*apply)(options &o, const char *value, std::string &error);
};

// Parses argv into o. Returns -1 when the command is to run, else the exit
// status to end with (help and version printed: kExitOk; a usage error,
// printed on standard error: kExitUsage).
int parse_command_line(int argc, char **argv, options &o, const command_spec *&command);

// The commands, each in a file of its own.
int run_cat(const options &o);
int run_check(const options &o);
int run_stats(const options &o);
int run_collapse(const options &o);
int run_top(const options &o);
int run_flame(const options &o);
int run_pprof(const options &o);
int run_speedscope(const options &o);
int run_tree(const options &o);
int run_diff(const options &o);
int run_timeline(const options &o);
int run_attach(const options &o);
int run_episodes(const options &o);

}  // namespace sptrace

#endif
