// sptrace_run.h - runs the sptrace program and takes what it printed, for the command-line tests.
#ifndef SPTEST_SPTRACE_RUN_H
#define SPTEST_SPTRACE_RUN_H

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "trace_fixture.h"

#ifndef SPTRACE_BIN
#error "SPTRACE_BIN must name the sptrace program"
#endif

namespace sptest {

struct run_result {
  int status = -1;
  std::string out, err;
};

// s as one word of the shell.
inline std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs sptrace with args; its standard output and standard error pass through the files out and err.
inline run_result run_sptrace(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
  std::string cmd = shell_quote(SPTRACE_BIN);
  for (const std::string &a : args) cmd += " " + shell_quote(a);
  cmd += " >" + shell_quote(out) + " 2>" + shell_quote(err);
  run_result r;
  const int w = system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  r.out = fixture::read_file(out);
  r.err = fixture::read_file(err);
  return r;
}

}  // namespace sptest

#endif
