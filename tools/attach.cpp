// attach.cpp - `sptrace attach PID`: loads the agent into a running JVM with
// the JDK's jcmd (JVMTI.agent_load), says where its trace is written, and
// waits a little for the first chunk to land.
//
// jcmd is the one of the target's own JDK (its java.home, from the JVM's
// executable), or else $JAVA_HOME's. The trace path follows the tracker's rule
// from the JVM's system properties: zor.profiler.outputTraceDirectory, then
// zor.profiler.outputNuboTrace (default PID-nubo.trace) less its last ten
// bytes, then "samplingOutput.txt", relative to the JVM's working directory.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"

namespace sptrace {

namespace {

constexpr char kTrackerEntry[] = "zor/instrumentation/EpisodeTracker.class";

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string read_link(const std::string &path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool executable(const std::string &path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string read_whole(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Runs argv with its standard output and error in out; its exit status, or
// -1 when it could not run.
int run_capture(const std::vector<std::string> &argv, std::string &out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void append_utf8(std::string &out, unsigned c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// A value as java.util.Properties writes it (jcmd VM.system_properties):
// backslash escapes, and \uXXXX for what is not ASCII.
std::string unescape_property(const std::string &v) {
  std::string out;
  unsigned high = 0;  // a surrogate waiting for its pair
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    if (c == 'u' && i + 4 < v.size()) {
      unsigned u = unsigned(strtoul(v.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
      if (u >= 0xD800 && u < 0xDC00) {
        high = u;
        continue;
      }
      if (u >= 0xDC00 && u < 0xE000 && high) u = 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00);
      high = 0;
      append_utf8(out, u);
      continue;
    }
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'f' ? '\f' : c;
  }
  return out;
}

std::map<std::string, std::string> parse_properties(const std::string &text) {
  std::map<std::string, std::string> props;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // The key ends at the first '=' that no backslash escapes.
    size_t eq = 0;
    while (eq < line.size() && line[eq] != '=') eq += line[eq] == '\\' ? 2 : 1;
    if (eq >= line.size()) continue;
    props[unescape_property(line.substr(0, eq))] = unescape_property(line.substr(eq + 1));
  }
  return props;
}

// Whether a class path entry (a directory or a jar) holds the tracker class.
bool holds_tracker(const std::string &entry) {
  struct stat st;
  if (stat(entry.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return access((entry + "/" + kTrackerEntry).c_str(), R_OK) == 0;
  // A jar names each entry in plain bytes in its directory.
  return read_whole(entry).find(kTrackerEntry) != std::string::npos;
}

bool path_holds_tracker(const std::string &path, const std::string &cwd) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string e = path.substr(start, colon - start);
    if (!e.empty() && e[0] != '/') e = cwd + "/" + e;
    if (!e.empty() && holds_tracker(e)) return true;
    start = colon + 1;
  }
  return false;
}

// Whole chunks at the start of the file, by their length prefixes.
size_t whole_chunks(const std::string &path) {
  std::string b = read_whole(path);
  size_t n = 0, pos = 0;
  while (pos + 4 <= b.size()) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data()) + pos;
    size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (pos + 4 + len > b.size()) break;
    pos += 4 + len;
    n++;
  }
  return n;
}

int fail(const std::string &message) {
  fprintf(stderr, "sptrace attach: %s\n", message.c_str());
  return kExitUnreadable;
}

}  // namespace

int run_attach(const options &o) {
  const std::string pid = o.files[0];
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
    return fail("takes the process id of a running JVM, not '" + pid + "'");
  const std::string proc = "/proc/" + pid;
  if (access(proc.c_str(), F_OK) != 0) return fail("no process " + pid);
  // jcmd reaches a JVM with SIGQUIT, which would end most other programs:
  // only a process with the JVM's library mapped is asked.
  if (read_whole(proc + "/maps").find("/libjvm.so") == std::string::npos)
    return fail("process " + pid + " is not a JVM (no libjvm.so in /proc/" + pid + "/maps), or not one of yours");

  // The agent: beside this sptrace (bin/ and lib/ of one build or install).
  std::string agent = o.agent_path;
  if (agent.empty()) {
    std::string self = read_link("/proc/self/exe");
    agent = self.substr(0, self.rfind('/')) + "/../lib/libsamplingprofiler.so";
  }
  char real[PATH_MAX];
  if (!realpath(agent.c_str(), real)) return fail("no agent library at " + agent + " (give one with --agent FILE)");
  agent = real;

  // jcmd of the target's JDK, else of $JAVA_HOME.
  std::string jcmd;
  const std::string exe = read_link(proc + "/exe");
  const std::string bin = exe.substr(0, exe.rfind('/') + 1);
  if (executable(bin + "jcmd")) jcmd = bin + "jcmd";
  const char *java_home = getenv("JAVA_HOME");
  if (jcmd.empty() && java_home && executable(std::string(java_home) + "/bin/jcmd"))
    jcmd = std::string(java_home) + "/bin/jcmd";
  if (jcmd.empty())
    return fail("cannot find jcmd: not beside " + (exe.empty() ? std::string("the process's executable") : exe) +
                ", and not in $JAVA_HOME/bin (set JAVA_HOME to a JDK)");

  std::string text;
  run_capture({jcmd, pid, "VM.system_properties"}, text);
  std::map<std::string, std::string> props = parse_properties(text);
  if (!props.count("java.home"))
    return fail("process " + pid + " does not answer as a JVM (" + jcmd + " VM.system_properties):\n" + text);

  // Where the trace goes, by the tracker's rule.
  std::string cwd = read_link(proc + "/cwd");
  if (cwd.empty()) cwd = props["user.dir"];
  std::string dir = props.count("zor.profiler.outputTraceDirectory") ? props["zor.profiler.outputTraceDirectory"] : "";
  std::string nubo =
      props.count("zor.profiler.outputNuboTrace") ? props["zor.profiler.outputNuboTrace"] : pid + "-nubo.trace";
  std::string trace = dir + (nubo.size() > 10 ? nubo.substr(0, nubo.size() - 10) : "") + "samplingOutput.txt";
  if (trace[0] != '/') trace = cwd + "/" + trace;
  const std::string flush =
      props.count("zor.profiler.flushSeconds") ? props["zor.profiler.flushSeconds"] : std::string("5");

  std::string libs;
  run_capture({jcmd, pid, "VM.dynlibs"}, libs);
  if (libs.find(agent) != std::string::npos) {
    printf("the agent is already loaded in %s\ntrace: %s\n", pid.c_str(), trace.c_str());
    return kExitOk;
  }
  const bool reachable =
      path_holds_tracker(props["java.class.path"], cwd) || path_holds_tracker(props["jdk.boot.class.path.append"], cwd);
  if (!reachable)
    fprintf(stderr,
            "sptrace attach: warning: zor.instrumentation.EpisodeTracker is on neither the class path nor the "
            "boot class path of %s,\nso the agent will write nothing until that class can be loaded: start the JVM "
            "with the tracker jar on -cp, or with -Xbootclasspath/a:TRACKER.jar\n",
            pid.c_str());

  const double start = now_seconds();
  std::string load;
  run_capture({jcmd, pid, "JVMTI.agent_load", agent}, load);
  size_t rc_at = load.find("return code: ");
  if (rc_at == std::string::npos || atoi(load.c_str() + rc_at + 13) != 0)
    return fail("the agent did not start in " + pid + " (" + jcmd + " JVMTI.agent_load):\n" + load +
                (rc_at == std::string::npos ? "" : "the JVM's standard error says why\n"));
  printf("loaded %s into %s\ntrace: %s\n", agent.c_str(), pid.c_str(), trace.c_str());
  fflush(stdout);

  if (o.attach_seconds <= 0) return kExitOk;
  while (now_seconds() - start < o.attach_seconds) {
    if (whole_chunks(trace) > 0) {
      printf("first chunk after %.1f s; follow it with: sptrace top --follow %s\n", now_seconds() - start,
             trace.c_str());
      return kExitOk;
    }
    usleep(100000);
  }
  if (access(trace.c_str(), F_OK) == 0) {
    printf("no chunk yet after %.0f s: one comes every zor.profiler.flushSeconds (%s s here; 0: every 10 MB of text)\n",
           o.attach_seconds, flush.c_str());
    return kExitOk;
  }
  printf("no trace file after %.0f s: the agent waits until it can load zor.instrumentation.EpisodeTracker%s\n",
         o.attach_seconds, reachable ? ", or the file cannot be made (see the JVM's standard error)" : "");
  return kExitFaults;
}

}  // namespace sptrace
