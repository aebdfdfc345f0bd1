// export_common.h - what the exports (pprof, speedscope) share: frames as name and file, and writing the
// result.
#ifndef SPTRACE_EXPORT_COMMON_H
#define SPTRACE_EXPORT_COMMON_H

#include <string>
#include <string_view>
#include <vector>

#include "profile.h"

namespace sptrace {

// Per frame id of a profile, made once: the name ("package/Class.method", "[truncated]") and the file (the
// class, "" for a frame that is no method).
struct export_frames {
  struct frame {
    std::string name, file;
    bool made = false;
  };
  explicit export_frames(const profile &prof) : p(prof) {}
  const frame &of(uint32_t id);
  const profile &p;
  std::vector<frame> frames;
};

// Writes bytes to path ("" or "-": standard output); false after a message on standard error.
bool write_output(const std::string &path, std::string_view bytes);

}  // namespace sptrace

#endif
