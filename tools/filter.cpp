// filter.cpp - the filters of passes and thread samples.
#include "filter.h"

#include <cstdio>

namespace sptrace {

unsigned state_classes_of(uint32_t s) {
  unsigned c = 0;
  if (s & 0x4) c |= st_runnable;
  if (s & 0x400000) c |= st_native;
  if (s & 0x400) c |= st_blocked;
  if (s & 0x40)
    c |= st_sleeping;
  else if (s & 0x80)
    c |= st_waiting;
  return c;
}

std::string describe_filters(const filter_options &o) {
  std::string d;
  auto add = [&](const std::string &s) {
    if (!d.empty()) d += ", ";
    d += s;
  };
  add("state " + (o.state_text.empty() ? std::string("all") : o.state_text));
  if (o.thread_re) add("thread ~" + o.thread_text);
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
bool cached_search(match_cache &cache, const std::regex &re, std::string_view name) {
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  const bool hit = std::regex_search(name.begin(), name.end(), re);
  // Names are few in any real trace; a damaged one may hold many, so the
  // cache starts over rather than grow without end.
  if (cache.size() >= 65536) cache.clear();
  cache.emplace(std::string(name), hit);
  return hit;
}
}  // namespace

bool trace_filter::pass(const sample_fields &s) {
  if (!have_first) {
    have_first = true;
    first_time = s.time;
  }
  if (opt->episode_id_set && s.tracker_id != opt->episode_id) return false;
  if (opt->episode_re && !cached_search(episode_cache, *opt->episode_re, s.tracker_name)) return false;
  if (opt->from_set || opt->to_set) {
    double at = double(s.time - first_time) / 1e9;
    if (opt->from_set && at < opt->from) return false;
    if (opt->to_set && at > opt->to) return false;
  }
  return true;
}

bool trace_filter::thread(const thread_fields &t) {
  if (!(opt->state_mask & st_all) && !(state_classes_of(t.state) & opt->state_mask)) return false;
  if (opt->thread_re && !cached_search(thread_cache, *opt->thread_re, t.name)) return false;
  return true;
}

}  // namespace sptrace
