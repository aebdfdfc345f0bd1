// filter.cpp - the filters of passes and thread samples.
#include "filter.h"

#include <cstdio>

#include "utf8.h"

namespace sptrace {

// Turns the filter options into words for titles and decides, record by record, which passes and
// thread samples count. trace_filter::pass judges a pass by its episode and time window,
// trace_filter::thread a thread record by state and name. Both read the options through opt, which
// must be set before the first call. Both also keep state between calls: the first pass seen fixes
// time zero, and regex results are cached per name.
std::string describe_filters(const filter_options &o) {
  std::string d;
  auto add = [&](const std::string &s) {
    if (!d.empty()) d += ", ";
    d += s;
  };
  add("state " + (o.state_text.empty() ? std::string("all") : o.state_text));
  if (o.thread_re) add("thread ~" + o.thread_text);
  for (const std::string &t : o.exclude_thread_text) add("thread !~" + t);
  for (const std::string &t : o.include_frame_text) add("frame ~" + t);
  for (const std::string &t : o.exclude_frame_text) add("frame !~" + t);
  for (const std::string &t : o.hide_frame_text) add("hiding ~" + t);
  for (const std::string &t : o.idle_frame_text) add("idle frame ~" + t);
  if (o.raw_names) add("raw names");
  if (o.episode_id_set) add("episode " + std::to_string(o.episode_id));
  if (o.episode_re) add("episode name ~" + o.episode_name_text);
  char buf[64];
  if (o.from_set) {
    snprintf(buf, sizeof buf, "from %gs", o.from);
    add(buf);
  }
  if (o.to_set) {
    snprintf(buf, sizeof buf, "to %gs", o.to);
    add(buf);
  }
  if (o.instrumented > 0) add("instrumented only");
  if (o.instrumented < 0) add("instrumented excluded");
  return d;
}

namespace {
// The key is the name alone, so a cache must serve one pattern only. Lookup uses the raw bytes of
// the name; the conversion to standard UTF-8 is paid only on a miss.
bool cached_search(match_cache &cache, const std::regex &re, std::string_view name) {
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  const std::string text = standard_utf8(name);
  const bool hit = std::regex_search(text.begin(), text.end(), re);
  // Names are few in any real trace; a damaged one may hold many, so the
  // cache starts over rather than grow without end.
  if (cache.size() >= 65536) cache.clear();
  cache.emplace(std::string(name), hit);
  return hit;
}
}  // namespace

bool trace_filter::pass(const sample_fields &s) {
  // Time zero is taken before any test can reject the pass, so --from and --to count from the
  // first pass even when that one is filtered out.
  if (!have_first) {
    have_first = true;
    first_time = s.time;
  }
  if (opt->episode_id_set && s.tracker_id != opt->episode_id) return false;
  if (opt->episode_re && !cached_search(episode_cache, *opt->episode_re, s.tracker_name)) return false;
  if (opt->from_set || opt->to_set) {
    // Nanoseconds to seconds: with first_time 5000000000 and time 7500000000, at is 2.5. Both
    // bounds are inclusive, so --to 2.5 still keeps that pass.
    double at = double(s.time - first_time) / 1e9;
    if (opt->from_set && at < opt->from) return false;
    if (opt->to_set && at > opt->to) return false;
  }
  return true;
}

bool trace_filter::thread(const thread_fields &t) {
  const unsigned mask = opt->state_mask ? opt->state_mask : kClassesAll;
  // A runnable record is idle, running or native by its innermost frame.
  const unsigned possible = (t.state & 0x4) ? class_bit(tc_idle) | class_bit(classify_thread(t.state, false))
                                            : class_bit(classify_thread(t.state, false));
  // One shared class is enough. A runnable record passes under a mask of idle alone, because its
  // idle bit is set until its frames are known.
  if (!(mask & possible)) return false;
  if (opt->thread_re && !cached_search(thread_cache, *opt->thread_re, t.name)) return false;
  if (!opt->exclude_thread_re.empty()) {
    // This cache holds one answer for all the exclude patterns together, so a known name costs a
    // single lookup.
    auto it = exclude_cache.find(t.name);
    if (it == exclude_cache.end()) {
      const std::string text = standard_utf8(t.name);
      bool hit = false;
      for (const std::regex &re : opt->exclude_thread_re) hit = hit || std::regex_search(text.begin(), text.end(), re);
      if (exclude_cache.size() >= 65536) exclude_cache.clear();
      it = exclude_cache.emplace(std::string(t.name), hit).first;
    }
    if (it->second) return false;
  }
  return true;
}

}  // namespace sptrace
