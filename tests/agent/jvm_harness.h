// Runs a real JVM with the agent for the agent's tests.
#ifndef SP_TESTS_AGENT_JVM_HARNESS_H
#define SP_TESTS_AGENT_JVM_HARNESS_H

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sptest {

struct JvmRun {
  std::vector<std::string> jvm_args;  // before the main class (properties etc.)
  std::string classpath;
  std::string main_class = "zor.agenttest.Target";
  std::string jar;  // if set: "-jar jar" in place of the class path and main class
  std::vector<std::string> args;
  bool with_agent = true;
  std::string agent_options;   // appended as "=options" to -agentpath
  std::string workdir;         // the JVM's working directory (made if missing)
  int signal_after_ready = 0;  // send this signal once stdout shows "ready"
  int timeout_s = 60;
};

struct JvmResult {
  int exit_code = -1;        // exit status, or 128 + signal
  std::string out;           // standard output
  std::string err;           // standard error
  int64_t exit_seen_ns = 0;  // CLOCK_MONOTONIC when waitpid returned
  int64_t signal_sent_ns = 0;
  bool timed_out = false;
  // "key value" lines of stdout
  std::map<std::string, std::string> values;
};

// The JDK under test: $SP_TEST_JDK, else the JDK 17 the build used.
std::string java_home();
std::string agent_path();
std::string tracker_jar();
std::string targets_jar();
std::string broken_tracker_jar();
// A fresh, empty directory for one test (under the build tree).
std::string fresh_dir(const std::string &name);

JvmResult run_jvm(const JvmRun &run);

// A JVM started without waiting for it: the test acts on it while it runs
// (attaches to it, reads its trace), then waits for it with wait_jvm.
struct JvmProcess {
  int pid = -1;
  std::string workdir;
  std::string out_path, err_path;
  int64_t deadline_ns = 0;
};
JvmProcess start_jvm(const JvmRun &run);
// Standard output so far.
std::string jvm_stdout(const JvmProcess &p);
// Waits until stdout holds the line `line` (true), or the JVM ends or the
// timeout passes (false).
bool wait_for_line(const JvmProcess &p, const std::string &line, int timeout_ms);
// Waits for the JVM to end (killing it at its deadline) and collects its result.
JvmResult wait_jvm(JvmProcess &p);
int64_t monotonic_ns();

// Lines of text that are not expected: anything that mentions a JNI check
// warning, any line on stderr that is not in allowed (exact prefixes).
std::vector<std::string> unexpected_output(const JvmResult &r, const std::vector<std::string> &allowed_err_prefixes);

}  // namespace sptest

#endif
