// flame.cpp - `sptrace flame`: one self-contained HTML flame graph.
#include <cinttypes>
#include <cstdio>

#include "command_line.h"
#include "flame_page.h"
#include "flame_tree.h"
#include "trace_reader.h"

namespace sptrace {

// Builds a profile from the options, merges its stacks into a tree and writes one HTML page with
// title, totals, note and tree spliced in as JSON. A status other than kExitUnreadable still
// yields a page and is returned at the end, unless writing fails. When no samples match, the page
// is written all the same and a message names the filters.
int run_flame(const options &o) {
  profile p;
  const int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;
  const flame_tree t = make_flame_tree(p, p.counts, o.dotted);

  std::string json = "{\"title\":";
  append_json_quoted(json, "Flame graph of " + p.title);
  char buf[160];
  snprintf(buf, sizeof buf, "%" PRIu64 " samples in %" PRIu64 " passes; %zu distinct stacks", p.total, p.passes,
           p.counts.size());
  json += ",\"totals\":";
  append_json_quoted(json, buf);
  json += ",\"note\":";
  append_json_quoted(json, kSampleNote);
  json.push_back(',');
  append_flame_json(json, t);
  json.push_back('}');
  const int written = write_page(kFlamePage, json, o.output);
  if (written != kExitOk) return written;
  if (p.total == 0) fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
