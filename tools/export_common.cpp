// export_common.cpp - frames, state classes and output of the exports.
#include "export_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sptrace {

const export_frames::frame &export_frames::of(uint32_t id) {
  if (id >= frames.size()) frames.resize(p.frames.size() > id ? p.frames.size() : id + 1);
  frame &f = frames[id];
  if (!f.made) {
    f.name = frame_text(p, id, false);
    // A method's name holds no '.', so its class is all before the last one.
    const size_t dot = f.name.rfind('.');
    if (p.frames.key(id)[0] == kFrameJava && dot != std::string::npos) f.file = f.name.substr(0, dot);
    f.made = true;
  }
  return f;
}

thread_class sample_classes::of(const thread_sample &s) {
  if (s.stack == kNoStack) return classify_thread(s.state, false);
  if (s.stack >= innermost_idle.size()) innermost_idle.resize(s.stack + 1, -1);
  int8_t &known = innermost_idle[s.stack];
  if (known < 0) {
    const std::vector<uint32_t> f = stack_frames(p, s.stack);
    known = !f.empty() && p.frames.key(f[0])[0] == kFrameJava && idle.is_idle_frame(frame_text(p, f[0], false));
  }
  return classify_thread(s.state, known == 1);
}

bool write_output(const std::string &path, std::string_view bytes) {
  const bool to_stdout = path.empty() || path == "-";
  FILE *out = to_stdout ? stdout : fopen(path.c_str(), "wb");
  if (!out) {
    fprintf(stderr, "sptrace: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  ok = fflush(out) == 0 && ok;
  if (!to_stdout) ok = fclose(out) == 0 && ok;
  if (!ok) fprintf(stderr, "sptrace: write error on %s\n", to_stdout ? "standard output" : path.c_str());
  return ok;
}

}  // namespace sptrace
