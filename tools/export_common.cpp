// export_common.cpp - frames and output of the exports.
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
