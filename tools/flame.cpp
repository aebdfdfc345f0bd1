// flame.cpp - `sptrace flame`: one self-contained HTML flame graph.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "flame_page.h"
#include "command_line.h"
#include "escape.h"

namespace sptrace {

namespace {
struct tree_node {
  uint32_t frame;  // UINT32_MAX for the root
  uint64_t value = 0;
  std::vector<uint32_t> children;
};
}  // namespace

int run_flame(const options &o) {
  profile p;
  int status = build_profile(o, p);
  if (status == kExitUnreadable) return status;

  // Merge the stacks, root first, into one tree.
  std::vector<tree_node> nodes(1);
  nodes[0].frame = UINT32_MAX;
  std::unordered_map<uint64_t, uint32_t> child;  // (parent << 32 | frame) -> node
  for (uint32_t id = 0; id < p.counts.size(); id++) {
    const std::vector<uint32_t> f = stack_frames(p, id);
    const uint64_t n = p.counts[id];
    uint32_t at = 0;
    nodes[0].value += n;
    for (size_t i = f.size(); i-- > 0;) {
      const uint32_t fr = f[i];
      auto [it, fresh] = child.try_emplace(uint64_t(at) << 32 | fr, uint32_t(nodes.size()));
      if (fresh) {
        nodes.push_back(tree_node{fr, 0, {}});
        nodes[at].children.push_back(it->second);
      }
      at = it->second;
      nodes[at].value += n;
    }
  }

  std::vector<std::string> texts(p.frames.size());
  for (uint32_t i = 0; i < p.frames.size(); i++) texts[i] = frame_text(p, i, o.dotted);
  // Children in name order, as flame graphs draw them.
  for (tree_node &t : nodes)
    std::sort(t.children.begin(), t.children.end(),
              [&](uint32_t a, uint32_t b) { return texts[nodes[a].frame] < texts[nodes[b].frame]; });

  std::string json = "{\"title\":\"";
  append_json_string(json, "Flame graph of " + p.title);
  json += "\",\"totals\":\"";
  char buf[160];
  snprintf(buf, sizeof buf, "%" PRIu64 " samples in %" PRIu64 " passes; %zu distinct stacks", p.total, p.passes,
           p.counts.size());
  append_json_string(json, buf);
  json += "\",\"names\":[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) json.push_back(',');
    json.push_back('"');
    append_json_string(json, texts[i]);
    json.push_back('"');
  }
  json += "],\"tree\":[";
  // Preorder, without recursion: deep stacks must not exhaust ours.
  std::vector<uint32_t> todo{0};
  bool first = true;
  while (!todo.empty()) {
    uint32_t n = todo.back();
    todo.pop_back();
    const tree_node &t = nodes[n];
    snprintf(buf, sizeof buf, "%s%u,%" PRIu64 ",%zu", first ? "" : ",", t.frame == UINT32_MAX ? 0u : t.frame, t.value,
             t.children.size());
    json += buf;
    first = false;
    for (size_t i = t.children.size(); i-- > 0;) todo.push_back(t.children[i]);
  }
  json += "]}";

  std::string_view page(kFlamePage);
  const size_t at = page.find("@DATA@");
  FILE *out = stdout;
  if (!o.output.empty() && o.output != "-") {
    out = fopen(o.output.c_str(), "wb");
    if (!out) {
      fprintf(stderr, "sptrace: %s: %s\n", o.output.c_str(), strerror(errno));
      return kExitUnreadable;
    }
  }
  fwrite(page.data(), 1, at, out);
  fwrite(json.data(), 1, json.size(), out);
  fwrite(page.data() + at + 6, 1, page.size() - at - 6, out);
  bool ok = fflush(out) == 0 && !ferror(out);
  if (out != stdout) ok = fclose(out) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "sptrace: write error on %s\n", o.output.empty() ? "standard output" : o.output.c_str());
    return kExitUnreadable;
  }
  if (p.total == 0) fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
