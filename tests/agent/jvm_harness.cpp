/*
 * Launches a java process in its own work directory, with stdout and stderr sent to files there,
 * and turns its end into a JvmResult. start_jvm forks and returns at once; wait_for_line and
 * jvm_stdout read the growing output file, and wait_jvm must follow to reap the process. run_jvm
 * does the whole sequence itself and can also send a signal midway. Both waiting paths poll until
 * exit or the deadline, then pass the wait status to collect.
 */
#include "jvm_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "trace_decode.h"

namespace sptest {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string java_home() {
  const char *e = getenv("SP_TEST_JDK");
  return e && *e ? e : SP_JDK17_HOME;
}
std::string agent_path() { return SP_AGENT_SO; }
std::string tracker_jar() { return SP_TRACKER_JAR; }
std::string targets_jar() { return SP_TARGETS_JAR; }
std::string broken_tracker_jar() { return SP_BROKEN_TRACKER_JAR; }

// The JDK's directory name and the pid keep parallel runs apart: "basic" under a JDK in jdk-17
// with pid 812 gives basic-jdk-17-812. A second call with the same name in one process empties the
// first one's directory.
std::string fresh_dir(const std::string &name) {
  std::string jdk = java_home();
  std::string tag = std::filesystem::path(jdk).filename().string();
  std::filesystem::path d =
      std::filesystem::path(SP_TEST_WORK_DIR) / (name + "-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

namespace {

// Call it after the process is reaped, when its output is complete. Death by SIGKILL (9) gives
// exit code 137. Each stdout line splits at its first space, so "pid 42" sets values["pid"] to
// "42"; a repeated key keeps the last value.
void collect(JvmResult &r, const JvmProcess &p, int status) {
  if (WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.exit_code = 128 + WTERMSIG(status);
  r.out = read_file(p.out_path);
  r.err = read_file(p.err_path);
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l)) {
    size_t sp = l.find(' ');
    if (sp != std::string::npos) r.values[l.substr(0, sp)] = l.substr(sp + 1);
  }
}

}  // namespace

JvmProcess start_jvm(const JvmRun &run) {
  JvmProcess p;
  p.workdir = run.workdir.empty() ? fresh_dir("jvm") : run.workdir;
  std::filesystem::create_directories(p.workdir);
  p.out_path = p.workdir + "/.stdout";
  p.err_path = p.workdir + "/.stderr";
  std::vector<std::string> argv = {java_home() + "/bin/java", "-Xcheck:jni", "-Xshare:auto", "-XX:TieredStopAtLevel=1"};
  if (run.with_agent) {
    std::string a = "-agentpath:" + agent_path();
    if (!run.agent_options.empty()) a += "=" + run.agent_options;
    argv.push_back(a);
  }
  // JVM options must come before -jar or the main class, because java hands everything after those
  // to the application.
  for (auto &s : run.jvm_args) argv.push_back(s);
  if (!run.jar.empty()) {
    argv.push_back("-jar");
    argv.push_back(run.jar);
  } else {
    argv.push_back("-cp");
    argv.push_back(run.classpath.empty() ? targets_jar() + ":" + tracker_jar() : run.classpath);
    argv.push_back(run.main_class);
  }
  for (auto &s : run.args) argv.push_back(s);

  pid_t pid = fork();
  if (pid == 0) {
    // The JVM starts with every signal at its default disposition and unblocked.
    sigset_t none;
    // Ignored signals and the blocked mask survive execv, so whatever the test runner set would
    // otherwise reach the JVM.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Codes 120, 121 and
    // 122 tell a failed chdir, open or execv apart in exit_code.
    if (chdir(p.workdir.c_str()) != 0) _exit(120);
    int o = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) _exit(121);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> cargv;
    for (auto &s : argv) cargv.push_back(const_cast<char *>(s.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(122);
  }
  p.pid = pid;
  p.deadline_ns = monotonic_ns() + int64_t(run.timeout_s) * 1000000000;
  return p;
}

std::string jvm_stdout(const JvmProcess &p) { return read_file(p.out_path); }

bool wait_for_line(const JvmProcess &p, const std::string &line, int timeout_ms) {
  int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1000000;
  // The added leading line feed lets the first line of output match too, and the trailing one
  // rejects a line still being written.
  const std::string want = "\n" + line + "\n";
  while (monotonic_ns() < deadline) {
    if (("\n" + jvm_stdout(p)).find(want) != std::string::npos) return true;
    siginfo_t info{};
    // WNOWAIT leaves the ended process unreaped, so that wait_jvm can still collect its status.
    if (waitid(P_PID, id_t(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid) return false;
    usleep(2000);
  }
  return false;
}

JvmResult wait_jvm(JvmProcess &p) {
  JvmResult r;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(p.pid, &status, WNOHANG);
    if (w == p.pid) {
      r.exit_seen_ns = monotonic_ns();
      break;
    }
    if (monotonic_ns() > p.deadline_ns) {
      r.timed_out = true;
      // After the kill a blocking waitpid reaps the process; exit_seen_ns stays 0 for a run that
      // timed out.
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  collect(r, p, status);
  return r;
}

JvmResult run_jvm(const JvmRun &run) {
  JvmResult r;
  JvmProcess p = start_jvm(run);
  bool signalled = false;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(p.pid, &status, WNOHANG);
    if (w == p.pid) {
      r.exit_seen_ns = monotonic_ns();
      break;
    }
    if (run.signal_after_ready && !signalled) {
      std::string o = read_file(p.out_path);
      if (o.find("\nready\n") != std::string::npos) {
        // The time is taken before kill, so a latency measured from it covers the whole delivery.
        // signalled keeps the signal from being sent again on the next poll.
        r.signal_sent_ns = monotonic_ns();
        kill(p.pid, run.signal_after_ready);
        signalled = true;
      }
    }
    if (monotonic_ns() > p.deadline_ns) {
      r.timed_out = true;
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  collect(r, p, status);
  return r;
}

std::vector<std::string> unexpected_output(const JvmResult &r, const std::vector<std::string> &allowed) {
  std::vector<std::string> bad;
  for (const std::string *text : {&r.out, &r.err}) {
    std::istringstream in(*text);
    std::string l;
    while (std::getline(in, l)) {
      // This check comes before the allowed list, so such a line is reported from either stream
      // even if a prefix would permit it.
      if (l.find("WARNING") != std::string::npos || l.find("JNI") != std::string::npos) {
        bad.push_back(l);
        continue;
      }
      if (text == &r.err) {
        bool ok = false;
        // An allowed entry matches as a prefix: "ERROR: " accepts any stderr line that begins with
        // it. With an empty list every stderr line is reported.
        for (auto &p : allowed) ok = ok || l.compare(0, p.size(), p) == 0;
        if (!ok) bad.push_back(l);
      }
    }
  }
  return bad;
}

}  // namespace sptest
