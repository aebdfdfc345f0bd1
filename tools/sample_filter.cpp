// sample_filter.cpp - thread and frame patterns of the views.
#include "sample_filter.h"

#include <algorithm>

namespace sptrace {

namespace {
// Searches rather than matches whole strings, so a pattern may hit anywhere in s. An empty list
// gives false, so a pattern kind that was not given sets no flag and excludes nothing.
bool any_search(const std::vector<std::regex> &res, std::string_view s) {
  return std::any_of(res.begin(), res.end(),
                     [&](const std::regex &re) { return std::regex_search(s.begin(), s.end(), re); });
}
}  // namespace

// The tests are independent and their bits add up: a known wait that is also hidden gets 1 | 8 =
// 9.
uint8_t frame_patterns::flags_of(std::string_view frame) const {
  uint8_t f = 0;
  if (idle.is_idle_frame(frame)) f |= ff_idle;
  if (any_search(include, frame)) f |= ff_include;
  if (any_search(exclude, frame)) f |= ff_exclude;
  if (any_search(hide, frame)) f |= ff_hide;
  return f;
}

// With no include patterns the loop is skipped, and a name is kept unless an exclude pattern hits
// it.
bool thread_patterns::keep(std::string_view name) const {
  for (const std::regex &re : include)
    if (!std::regex_search(name.begin(), name.end(), re)) return false;
  return !any_search(exclude, name);
}

// An excluded frame ends the scan at once, whatever was included before it. Flags {2, 8} pass when
// any_include is set; a single 10 (include and hide) fails because nothing is left to show, as
// does n = 0.
bool keep_stack(const uint8_t *flags, size_t n, bool any_include) {
  bool included = !any_include, shown = false;
  for (size_t i = 0; i < n; i++) {
    if (flags[i] & ff_exclude) return false;
    if (flags[i] & ff_include) included = true;
    if (!(flags[i] & ff_hide)) shown = true;
  }
  return included && shown;
}

}  // namespace sptrace
