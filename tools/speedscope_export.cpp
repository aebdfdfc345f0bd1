// speedscope_export.cpp - speedscope's file format.
#include "speedscope_export.h"

#include <cinttypes>

#include "escape.h"

namespace sptrace {

// The new id is the list's size before the push, so ids index frames directly. Lookup is by name
// alone: for a name seen before, the file passed is ignored and the first one stays.
uint32_t speedscope_writer::frame(std::string_view name, std::string_view file) {
  auto [it, added] = frame_ids.try_emplace(std::string(name), uint32_t(frames.size()));
  if (added) frames.push_back({std::string(name), std::string(file)});
  return it->second;
}

// The key is the raw bytes of the index array, so two stacks share an id only when they hold the
// same indices in the same order.
uint32_t speedscope_writer::stack(const uint32_t *f, size_t n) {
  auto [it, added] =
      stack_ids.try_emplace(std::string(reinterpret_cast<const char *>(f), n * sizeof *f), uint32_t(stacks.size()));
  if (added) stacks.emplace_back(f, f + n);
  return it->second;
}

// A known key returns its existing profile, and the name given with it is then ignored.
uint32_t speedscope_writer::profile(std::string_view key, std::string_view name) {
  auto [it, added] = profile_ids.try_emplace(std::string(key), uint32_t(profiles.size()));
  if (added) profiles.push_back({std::string(name), {}, {}, 0});
  return it->second;
}

// p must come from profile(), as it is not range-checked. Samples of 10 ns on stacks 3, 3, 5 leave
// stacks {3, 5}, weights {20, 10} and total 30; stacks and weights stay the same length, and total
// stays the sum of the weights.
void speedscope_writer::sample(uint32_t p, uint32_t stack, int64_t weight_ns) {
  thread_profile &t = profiles[p];
  t.total += weight_ns;
  if (!t.stacks.empty() && t.stacks.back() == stack) {
    t.weights.back() += weight_ns;
    return;
  }
  t.stacks.push_back(stack);
  t.weights.push_back(weight_ns);
}

bool speedscope_writer::write(FILE *out, std::string_view name, std::string_view exporter) const {
  std::string s;
  bool ok = true;
  // Text gathers in s and goes out once it reaches 1 MiB, which bounds memory on large profiles. A
  // short write clears ok for good, but the formatting runs on to the end.
  auto flush = [&](bool force) {
    if (s.size() < (size_t(1) << 20) && !force) return;
    if (!s.empty() && fwrite(s.data(), 1, s.size(), out) != s.size()) ok = false;
    s.clear();
  };
  auto quoted = [&](std::string_view text) {
    s.push_back('"');
    append_json_string(s, text);
    s.push_back('"');
  };
  s += "{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"name\":";
  quoted(name);
  s += ",\"exporter\":";
  quoted(exporter);
  s += ",\"activeProfileIndex\":0,\"shared\":{\"frames\":[";
  for (size_t i = 0; i < frames.size(); i++) {
    if (i) s.push_back(',');
    s += "{\"name\":";
    quoted(frames[i].name);
    if (!frames[i].file.empty()) {
      s += ",\"file\":";
      quoted(frames[i].file);
    }
    s.push_back('}');
    flush(false);
  }
  s += "]},\"profiles\":[";
  // Room for the longest number written here: a comma, a sign, 19 digits and the terminating zero.
  char num[32];
  for (size_t p = 0; p < profiles.size(); p++) {
    const thread_profile &t = profiles[p];
    if (p) s.push_back(',');
    s += "\n{\"type\":\"sampled\",\"name\":";
    quoted(t.name);
    snprintf(num, sizeof num, "%" PRId64, t.total);
    s += ",\"unit\":\"nanoseconds\",\"startValue\":0,\"endValue\":";
    s += num;
    s += ",\"samples\":[";
    for (size_t i = 0; i < t.stacks.size(); i++) {
      if (i) s.push_back(',');
      s.push_back('[');
      // Speedscope's stacks run from the root to the running frame.
      const std::vector<uint32_t> &f = stacks[t.stacks[i]];
      // Testing before decrementing lets the unsigned j stop at zero without wrapping. A stack {7,
      // 4, 2} comes out as [2,4,7]; the first index written, where j + 1 equals the size, takes no
      // comma.
      for (size_t j = f.size(); j-- > 0;) {
        snprintf(num, sizeof num, j + 1 == f.size() ? "%" PRIu32 : ",%" PRIu32, f[j]);
        s += num;
      }
      s.push_back(']');
      flush(false);
    }
    s += "],\"weights\":[";
    for (size_t i = 0; i < t.weights.size(); i++) {
      snprintf(num, sizeof num, i ? ",%" PRId64 : "%" PRId64, t.weights[i]);
      s += num;
      flush(false);
    }
    s += "]}";
  }
  s += "]}\n";
  // Forced, since the remainder is usually below the threshold and would otherwise be lost.
  flush(true);
  // fflush brings out errors that stdio's buffer was still holding back. The stream stays open;
  // closing it is up to the caller.
  return ok && fflush(out) == 0;
}

}  // namespace sptrace
