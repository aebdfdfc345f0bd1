// profile.cpp - reading a profile: the frames of a stack, a frame's text, threads and episodes.
#include "profile.h"

#include <cstring>

#include "names.h"

namespace sptrace {

// The first byte of a frame's key is its kind and the rest its text, so the key must not be empty.
// Only ordinary frames are dotted; file and thread frames keep their slashes.
std::string frame_text(const profile &p, uint32_t frame, bool dotted) {
  std::string_view k = p.frames.key(frame);
  if (k[0] == kFrameTruncated) return "[truncated]";
  // The text was made when the frame was interned (frame_display_text).
  std::string out(k.substr(1));
  if (k[0] == kFrameFile) {
    out.assign(k.substr(1));
  } else if (k[0] == kFrameThread) {
    if (out.empty()) out = "[unnamed thread]";
    for (char &c : out)
      if (c == ';') c = '_';
  } else if (dotted) {
    dot_class_names(out);
  }
  return out;
}

// The frames of the shared sequence come first, then the optional outer ones: sequence 5, 9 with a
// truncation mark and thread frame 12 gives 5, 9, truncated_frame, 12.
std::vector<uint32_t> stack_frames(const profile &p, uint32_t id) {
  stack_key sk;
  std::memcpy(&sk, p.stacks.key(id).data(), sizeof sk);
  // A sequence ends where the next starts, so seq_start needs one entry past the last sequence.
  std::vector<uint32_t> f(p.seq_frames.begin() + ptrdiff_t(p.seq_start[sk.sequence]),
                          p.seq_frames.begin() + ptrdiff_t(p.seq_start[sk.sequence + 1]));
  if (sk.truncated) f.push_back(p.truncated_frame);
  if (sk.thread_frame != UINT32_MAX) f.push_back(sk.thread_frame);
  if (sk.file_frame != UINT32_MAX) f.push_back(sk.file_frame);
  return f;
}

namespace {
// Thread and episode keys are eight bytes of id followed by the name.
int64_t id_of(std::string_view key) {
  int64_t id;
  std::memcpy(&id, key.data(), 8);
  return id;
}
}  // namespace

int64_t thread_id(const profile &p, uint32_t thread) { return id_of(p.threads.key(thread)); }
std::string_view thread_name(const profile &p, uint32_t thread) { return p.threads.key(thread).substr(8); }
int64_t episode_id(const profile &p, uint32_t episode) { return id_of(p.episodes.key(episode)); }
std::string_view episode_name(const profile &p, uint32_t episode) { return p.episodes.key(episode).substr(8); }

}  // namespace sptrace
