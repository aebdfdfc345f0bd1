// follow.cpp - the loop of --follow: read what landed, redraw, wait a second.
#include "follow.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sptrace {

namespace {

std::atomic<int> stop_signal{0};
std::atomic<bool> resized{false};

void on_stop(int sig) { stop_signal.store(sig); }
void on_resize(int) { resized.store(true); }

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Size of the file now, or -1 when it is not there.
long long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

void write_all(const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// One screen: the table's lines from the top, each cut to the width and
// cleared to its end, the rest of the screen cleared, the cursor home.
void draw(const std::string &table, const std::string &status) {
  winsize ws{};
  int rows = 24, cols = 80;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    cols = ws.ws_col;
  }
  std::string screen = "\x1b[H";
  int row = 0;
  auto line = [&](std::string_view l) {
    // Columns, not bytes: continuation bytes of UTF-8 take no column.
    size_t cut = 0;
    int width = 0;
    while (cut < l.size() && (width < cols || (static_cast<unsigned char>(l[cut]) & 0xC0) == 0x80)) {
      if ((static_cast<unsigned char>(l[cut]) & 0xC0) != 0x80) width++;
      cut++;
    }
    screen.append(l.substr(0, cut));
    screen += "\x1b[K";
    if (++row < rows) screen += "\r\n";
  };
  line(status);
  size_t pos = 0;
  while (pos < table.size() && row < rows) {
    size_t nl = table.find('\n', pos);
    if (nl == std::string::npos) nl = table.size();
    line(std::string_view(table).substr(pos, nl - pos));
    pos = nl + 1;
  }
  screen += "\x1b[J\x1b[H";
  write_all(screen);
}

std::string render_to_string(follow_view &view, const profile &p) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *m = open_memstream(&buf, &len);
  if (!m) return "";
  view.render(m, p);
  fclose(m);
  std::string s(buf, len);
  free(buf);
  return s;
}

}  // namespace

int run_follow(const options &o, profile_request rq, follow_view &view) {
  if (o.files.size() != 1) {
    fprintf(stderr, "sptrace %s: --follow reads one trace file, not %zu\n", o.command.c_str(), o.files.size());
    return kExitUsage;
  }
  const std::string path = o.files[0];
  const bool tty = isatty(STDOUT_FILENO);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a signal cuts the wait short.
  struct sigaction old_int, old_term, old_hup, old_winch;
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
  sa.sa_handler = on_resize;
  sigaction(SIGWINCH, &sa, &old_winch);
  // The alternate screen and a hidden cursor while following; both are
  // given back on every way out below.
  if (tty) write_all("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");

  profile p;
  profile_follower *f = nullptr;
  int status = kExitOk;
  long long last_size = -2;
  double last_growth = now_seconds();
  std::string error;
  for (;;) {
    const double tick = now_seconds();
    const long long size = file_size(path);
    if (size != last_size) {
      last_size = size;
      last_growth = tick;
    }
    if (!f && size >= 0) {
      f = follow_open(path.c_str(), rq, p, &view.sink, error);
      if (!f) {
        status = kExitUnreadable;
        break;
      }
    }
    bool damaged = false;
    if (f) damaged = follow_read(*f) < 0;
    const bool idle = o.idle_seconds > 0 && tick - last_growth >= o.idle_seconds;
    if (tty) {
      char status_line[256];
      if (!f) {
        snprintf(status_line, sizeof status_line, "sptrace %s --follow: waiting for %s to appear (Ctrl-C stops)",
                 o.command.c_str(), path.c_str());
      } else {
        const std::string stops = o.idle_seconds > 0 ? " (stops at " + std::to_string(int(o.idle_seconds)) + " s)" : "";
        snprintf(status_line, sizeof status_line,
                 "sptrace %s --follow: %lld bytes, unchanged for %.0f s%s; Ctrl-C stops", o.command.c_str(), size,
                 tick - last_growth, stops.c_str());
      }
      draw(f ? render_to_string(view, p) : std::string(), status_line);
    }
    if (damaged || idle || stop_signal.load()) break;
    // Wait for the next second, waking early for a signal or a resize.
    while (!stop_signal.load() && now_seconds() - tick < 1.0) {
      if (resized.exchange(false)) break;
      timespec pause{0, 50 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (f) {
    const int s = follow_close(f);
    if (s > status) status = s;
  } else if (status == kExitOk) {
    error = path + ": no such file appeared";
    status = kExitUnreadable;
  }
  if (tty) write_all("\x1b[?25h\x1b[?1049l");
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGWINCH, &old_winch, nullptr);
  if (status == kExitUnreadable && !error.empty()) fprintf(stderr, "sptrace: %s\n", error.c_str());
  if (status != kExitUnreadable) {
    view.render(stdout, p);
    fflush(stdout);
  }
  return status;
}

}  // namespace sptrace
