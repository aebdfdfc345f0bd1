// pprof.cpp - `sptrace pprof`: the kept thread samples as a gzip-compressed pprof profile.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "export_common.h"
#include "pprof_export.h"
#include "state_class.h"

namespace sptrace {

int run_pprof(const options &o) {
  profile p;
  pprof_writer w;
  export_frames frames(p);
  std::vector<uint32_t> stack_of;  // per stack id of the profile: the writer's stack, or UINT32_MAX
  std::vector<int64_t> thread_label, episode_label;
  std::vector<uint64_t> locations;
  // With several trace files (JVMs) as one profile, each sample also says which file it came from.
  std::vector<int64_t> file_label;
  if (o.files.size() > 1)
    for (const std::string &f : o.files) file_label.push_back(w.string(f));
  int64_t state_label[kThreadClasses];
  for (int c = 0; c < kThreadClasses; c++) state_label[c] = w.string(thread_class_name(thread_class(c)));
  int64_t first = INT64_MAX, last = INT64_MIN, wall = 0, samples = 0;
  sample_sink sink;
  sink.sample = [&](const thread_sample &s) {
    // A thread without Java frames is drawn by no view.
    if (s.stack == kNoStack || s.frameless) return;
    if (s.stack >= stack_of.size()) stack_of.resize(s.stack + 1, UINT32_MAX);
    uint32_t &stack = stack_of[s.stack];
    if (stack == UINT32_MAX) {
      locations.clear();
      for (uint32_t f : stack_frames(p, s.stack)) {
        const export_frames::frame &e = frames.of(f);
        locations.push_back(w.location(e.name, e.file));
      }
      stack = w.stack(locations.data(), locations.size());
    }
    if (s.thread >= thread_label.size()) thread_label.resize(s.thread + 1, -1);
    if (thread_label[s.thread] < 0) thread_label[s.thread] = w.string(thread_name(p, s.thread));
    if (s.episode >= episode_label.size()) episode_label.resize(s.episode + 1, -1);
    if (episode_label[s.episode] < 0) episode_label[s.episode] = w.string(episode_name(p, s.episode));
    pprof_labels l{thread_label[s.thread], state_label[s.cls], episode_id(p, s.episode), episode_label[s.episode],
                   file_label.empty() ? 0 : file_label[s.file]};
    w.sample(stack, l, 1, s.interval);
    first = std::min(first, s.time);
    last = std::max(last, s.time);
    wall += s.interval;
    samples++;
  };
  const int status = build_profile(o, p, &sink);
  if (status == kExitUnreadable) return status;
  std::string gz;
  if (!gzip_compress(w.serialize(samples ? last - first : 0, samples ? wall / samples : 0), gz)) {
    fprintf(stderr, "sptrace: zlib failed to compress the profile\n");
    return kExitUnreadable;
  }
  if (!write_output(o.output, gz)) return kExitUnreadable;
  if (samples == 0) fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
