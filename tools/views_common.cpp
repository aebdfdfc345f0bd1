// views_common.cpp - filters, damage reports, text escaping and `cat`.
#include <cinttypes>
#include <cstdio>

#include "views.h"

namespace sptrace {

// Classes can combine: 0x400004 gives st_runnable | st_native, which is 3. A state with none of
// the tested bits gives 0, and trace_filter::thread then accepts it only under st_all.
unsigned state_classes_of(uint32_t s) {
  unsigned c = 0;
  if (s & 0x4) c |= st_runnable;
  if (s & 0x400000) c |= st_native;
  if (s & 0x400) c |= st_blocked;
  // Sleeping is tested first because JVMTI sets the waiting bit on a sleeping thread too: 0xE1 has
  // both 0x40 and 0x80 and must count as sleeping alone.
  if (s & 0x40)
    c |= st_sleeping;
  else if (s & 0x80)
    c |= st_waiting;
  return c;
}

// The state part is added unconditionally, so the result is never empty and each later part
// follows a comma.
std::string describe_filters(const options &o) {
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
// The key is the name alone, not the pattern, so one cache must serve one regex; this is why
// trace_filter keeps separate caches for threads and episodes.
bool cached_search(match_cache &cache, const std::regex &re, std::string_view name) {
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  // An unanchored search: the pattern may match anywhere in the name.
  const bool hit = std::regex_search(name.begin(), name.end(), re);
  // Names are few in any real trace; a damaged one may hold many, so the
  // cache starts over rather than grow without end.
  if (cache.size() >= 65536) cache.clear();
  cache.emplace(std::string(name), hit);
  return hit;
}
}  // namespace

// The first call fixes the time origin before any test can reject the pass, so passes must arrive
// from the start of the trace, and a filter object must not be reused for another one.
bool trace_filter::pass(const sample_fields &s) {
  if (!have_first) {
    have_first = true;
    first_time = s.time;
  }
  if (opt->episode_id_set && s.tracker_id != opt->episode_id) return false;
  if (opt->episode_re && !cached_search(episode_cache, *opt->episode_re, s.tracker_name)) return false;
  if (opt->from_set || opt->to_set) {
    // Subtracting as integers first keeps the nanoseconds exact for large clock values. A pass
    // 2500000000 ns after the first is at 2.5, and both bounds are inclusive.
    double at = double(s.time - first_time) / 1e9;
    if (opt->from_set && at < opt->from) return false;
    if (opt->to_set && at > opt->to) return false;
  }
  return true;
}

bool trace_filter::thread(const thread_fields &t) {
  // One shared class is enough to pass. A mask of 0 would reject every thread, so a command has to
  // put its default in the mask before filtering.
  if (!(opt->state_mask & st_all) && !(state_classes_of(t.state) & opt->state_mask)) return false;
  if (opt->thread_re && !cached_search(thread_cache, *opt->thread_re, t.name)) return false;
  return true;
}

int finish_reader(const trace_reader &r, int walk_status) {
  if (walk_status >= 0 || r.fault.kind == fault_kind::none) return kExitOk;
  const container_fault &f = r.fault;
  // A file_size of UINT64_MAX stands for an unknown length, for which no count of dropped bytes
  // can be given.
  std::string dropped =
      r.file_size == UINT64_MAX ? std::string("the rest of the input") : std::to_string(f.dropped) + " bytes";
  fprintf(stderr,
          "sptrace: %s: damaged chunk %" PRIu64 " at file offset %" PRIu64
          ": %s: %s\n"
          "sptrace: used the %" PRIu64 " whole chunks before it (%" PRIu64 " bytes of trace text); dropped %s\n",
          r.path.c_str(), f.chunk, f.offset, fault_name(f.kind), f.detail.c_str(), r.chunks, r.text_bytes,
          dropped.c_str());
  return r.chunks == 0 ? kExitUnreadable : kExitPartial;
}

void append_json_string(std::string &out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Writes one UTF-16 unit as six characters; bits above the low 16 are lost, so larger code
  // points must be split by the caller.
  auto unit = [&](unsigned u) {
    char b[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
    out.append(b, 6);
  };
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&' && c != '\'' && c != '"' && c != '\\')
        out.push_back(char(c));
      else
        unit(c);
      i++;
      continue;
    }
    // The bounds test comes first, so a sequence cut off at the end of s is never read past it.
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if ((c & 0xE0) == 0xC0 && cont(1)) {  // two bytes; C0 80 is the VM's NUL
      unit((c & 0x1F) << 6 | (p[i + 1] & 0x3F));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      // Three bytes: one UTF-16 unit, which the VM also uses for each half
      // of a surrogate pair; JSON carries the halves as they are.
      unit((c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
      i += 3;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      unsigned cp = (c & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        // Splits into a surrogate pair: F0 9F 98 80 is 0x1F600, less 0x10000 leaves 0xF600, giving
        // D83D and DE00.
        cp -= 0x10000;
        unit(0xD800 | cp >> 10);
        unit(0xDC00 | (cp & 0x3FF));
      } else {
        unit(0xFFFD);
      }
      i += 4;
    } else {
      // Only one byte is skipped, so decoding resumes at the next one; a truncated E2 82 yields
      // two replacement characters.
      unit(0xFFFD);
      i++;
    }
  }
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9F) {
      // C1 control characters, which some terminals obey as escape sequences.
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", (unsigned char)s[i + 1]);
      out += b;
      // Skips the second byte of the pair, already shown: C2 9B becomes \x9b.
      i++;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Copies the trace text block by block and applies none of the filters in o.
int run_cat(const options &o) {
  trace_reader r;
  std::string err;
  if (!reader_open(r, o.file.c_str(), err)) {
    fprintf(stderr, "sptrace: %s\n", err.c_str());
    return kExitUnreadable;
  }
  block_view b;
  int rc;
  while ((rc = reader_next(r, b)) > 0)
    if (b.size && fwrite(b.text, 1, b.size, stdout) != b.size) {
      fprintf(stderr, "sptrace: write error on standard output\n");
      reader_close(r);
      return kExitUnreadable;
    }
  // Flushed before finish_reader, so that the text is out ahead of any damage report on standard
  // error.
  fflush(stdout);
  int status = finish_reader(r, rc);
  reader_close(r);
  return status;
}

}  // namespace sptrace
