// follow.h - `top --follow` and `stats --follow`: a view of a trace that is
// still being written, redrawn every second on the terminal like top(1).
#ifndef SPTRACE_FOLLOW_H
#define SPTRACE_FOLLOW_H

#include <cstdio>
#include <functional>

#include "command_line.h"

namespace sptrace {

// What a following view gives the loop: the sink that counts what lands
// (null members are not called) and the table it draws from what it counted.
struct follow_view {
  sample_sink sink;
  // Prints the table into out, from what the sink and p hold now.
  std::function<void(FILE *out, const profile &p)> render;
};

// Follows o.files[0]: reads the whole chunks that land (a chunk still being
// written is waited for), and once a second draws the view's table over the
// terminal's screen (on another output, nothing until the end). Stops when
// the file has not grown for o.idle_seconds (when set), on Ctrl-C, SIGTERM
// or SIGHUP, or at damage; then leaves the screen as it was and prints the
// last table on standard output. Returns the exit status of the reading.
int run_follow(const options &o, profile_request rq, follow_view &view);

}  // namespace sptrace

#endif
