// collapse.cpp - `sptrace collapse`: folded stacks for flamegraph.pl, speedscope or inferno.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "utf8.h"

namespace sptrace {

int run_collapse(const options &o) {
  profile p;
  int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  std::vector<std::string> texts(p.frames.size());
  // Text, not JSON: U+0000 in a name is shown as U+FFFD.
  for (uint32_t i = 0; i < p.frames.size(); i++) append_text_form(texts[i], frame_text(p, i, o.dotted));
  // Each stack made at its final size: its roots (the file, the thread, [truncated]),
  // then the frames of its sequence, root first. Distinct frames may show the
  // same text (a ';' made '_', a class without its L...; form), so equal
  // lines are merged after sorting: a folded stack appears on one line.
  std::vector<std::pair<std::string, uint64_t>> lines(p.counts.size());
  for (uint32_t id = 0; id < p.counts.size(); id++) {
    stack_key sk;
    std::memcpy(&sk, p.stacks.key(id).data(), sizeof sk);
    const uint32_t *first = p.seq_frames.data() + p.seq_start[sk.sequence];
    const uint32_t *last = p.seq_frames.data() + p.seq_start[sk.sequence + 1];
    uint32_t roots[3];
    size_t nroots = 0;
    if (sk.file_frame != UINT32_MAX) roots[nroots++] = sk.file_frame;
    if (sk.thread_frame != UINT32_MAX) roots[nroots++] = sk.thread_frame;
    if (sk.truncated) roots[nroots++] = p.truncated_frame;
    size_t len = size_t(last - first) + nroots;
    for (size_t i = 0; i < nroots; i++) len += texts[roots[i]].size();
    for (const uint32_t *f = first; f != last; f++) len += texts[*f].size();
    std::string &line = lines[id].first;
    lines[id].second = p.counts[id];
    line.reserve(len);
    bool sep = false;
    for (size_t i = 0; i < nroots; i++) {
      if (sep) line.push_back(';');
      line += texts[roots[i]];
      sep = true;
    }
    for (const uint32_t *f = last; f != first;) {
      if (sep) line.push_back(';');
      line += texts[*--f];
      sep = true;
    }
  }
  std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  size_t written = 0;
  for (size_t i = 0; i < lines.size();) {
    uint64_t n = lines[i].second;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j].first == lines[i].first; j++) n += lines[j].second;
    if (n == 0) {  // a stack met only in passes left out
      i = j;
      continue;
    }
    char count[24];
    const int count_len = snprintf(count, sizeof count, " %" PRIu64 "\n", n);
    fwrite(lines[i].first.data(), 1, lines[i].first.size(), stdout);
    fwrite(count, 1, size_t(count_len), stdout);
    written++;
    i = j;
  }
  if (fflush(stdout) != 0) return kExitUnreadable;
  // Folded stacks have no title; say on a terminal what they hold.
  if (p.total == 0)
    fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  else if (isatty(2))
    fprintf(stderr, "sptrace: %" PRIu64 " samples in %" PRIu64 " passes, %zu stacks (%s)\n", p.total, p.passes, written,
            describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
