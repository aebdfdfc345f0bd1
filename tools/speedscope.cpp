// speedscope.cpp - `sptrace speedscope`: one sampled profile per thread for speedscope, in time order.
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "export_common.h"
#include "speedscope_export.h"

namespace sptrace {

int run_speedscope(const options &o) {
  profile p;
  speedscope_writer w;
  export_frames frames(p);
  std::vector<uint32_t> stack_of;                 // per stack id of the profile: the writer's stack, or UINT32_MAX
  std::vector<std::vector<uint32_t>> profile_of;  // per file, per thread index: the writer's profile
  std::vector<uint32_t> ids;
  uint64_t samples = 0;
  sample_sink sink;
  sink.sample = [&](const thread_sample &s) {
    if (s.stack == kNoStack || s.frameless) return;  // a thread without Java frames is drawn by no view
    if (s.stack >= stack_of.size()) stack_of.resize(s.stack + 1, UINT32_MAX);
    uint32_t &stack = stack_of[s.stack];
    if (stack == UINT32_MAX) {
      ids.clear();
      for (uint32_t f : stack_frames(p, s.stack)) {
        const export_frames::frame &e = frames.of(f);
        ids.push_back(w.frame(e.name, e.file));
      }
      stack = w.stack(ids.data(), ids.size());
    }
    if (s.file >= profile_of.size()) profile_of.resize(s.file + 1);
    std::vector<uint32_t> &threads = profile_of[s.file];
    if (s.thread >= threads.size()) threads.resize(s.thread + 1, UINT32_MAX);
    if (threads[s.thread] == UINT32_MAX) {
      // Each JVM has its own threads: with several files, a thread's profile is named with its file too.
      std::string name(thread_name(p, s.thread));
      if (o.files.size() > 1) name = o.files[s.file] + ": " + name;
      const std::string key = std::to_string(s.file) + "\t" + std::to_string(thread_id(p, s.thread)) + "\t" + name;
      threads[s.thread] = w.profile(key, name);
    }
    w.sample(threads[s.thread], stack, s.interval);
    samples++;
  };
  const int status = build_profile(o, p, &sink);
  if (status == kExitUnreadable) return status;
  const bool to_stdout = o.output.empty() || o.output == "-";
  FILE *out = to_stdout ? stdout : fopen(o.output.c_str(), "wb");
  if (!out) {
    fprintf(stderr, "sptrace: %s: %s\n", o.output.c_str(), strerror(errno));
    return kExitUnreadable;
  }
  bool ok = w.write(out, p.title, "sptrace");
  if (!to_stdout) ok = fclose(out) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "sptrace: write error on %s\n", to_stdout ? "standard output" : o.output.c_str());
    return kExitUnreadable;
  }
  if (samples == 0) fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
