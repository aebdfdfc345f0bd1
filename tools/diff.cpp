// diff.cpp - `sptrace diff`: what changed from a base selection to a new one. Frames are sized by NEW and
// coloured by the change of their share against BASE; shares are of each side's own total, so sides of
// different lengths compare. The methods whose self share changed most are printed as a table.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "call_tree.h"
#include "command_line.h"
#include "diff_page.h"
#include "escape.h"
#include "export_common.h"
#include "flame_tree.h"

namespace sptrace {

namespace {

// Frames of both sides by their text, so that the same method is one frame on either side.
struct shared_names {
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string> names;
  std::vector<bool> is_method;
  uint32_t of(const std::string &text, bool method) {
    auto [it, added] = ids.try_emplace(text, uint32_t(names.size()));
    if (added) {
      names.push_back(text);
      is_method.push_back(method);
    }
    return it->second;
  }
};

struct side {
  profile p;
  call_tree tree;
  std::vector<uint64_t> self;  // per shared name: samples where the method ran
};

// Counts one side's stacks into its tree (outermost frame first) and its self samples.
void add_side(side &s, shared_names &names, bool dotted) {
  std::vector<uint32_t> text_of(s.p.frames.size(), UINT32_MAX);
  std::vector<uint32_t> path;
  for (uint32_t id = 0; id < s.p.counts.size(); id++) {
    const uint64_t n = s.p.counts[id];
    if (!n) continue;
    const std::vector<uint32_t> f = stack_frames(s.p, id);  // innermost first
    path.clear();
    for (size_t i = f.size(); i-- > 0;) {
      if (text_of[f[i]] == UINT32_MAX)
        text_of[f[i]] = names.of(frame_text(s.p, f[i], dotted), s.p.frames.key(f[i])[0] == kFrameJava);
      path.push_back(text_of[f[i]]);
    }
    s.tree.add(path.data(), path.size(), n);
    // The innermost method is the one running; roots are not methods.
    for (uint32_t fr : f) {
      if (s.p.frames.key(fr)[0] != kFrameJava) continue;
      if (s.self.size() < names.names.size()) s.self.resize(names.names.size(), 0);
      s.self[text_of[fr]] += n;
      break;
    }
  }
  s.self.resize(names.names.size(), 0);
}

double share(uint64_t v, uint64_t total) { return total ? double(v) / double(total) : 0.0; }

}  // namespace

int run_diff(const options &o) {
  // Two traces, or two selections of one: the base selection is the new one with the --base-* settings.
  options base_o = o, new_o = o;
  if (o.files.size() == 2) {
    base_o.files = {o.files[0]};
    new_o.files = {o.files[1]};
  }
  if (!o.base_episode_name_text.empty()) {
    base_o.episode_name_text = o.base_episode_name_text;
    base_o.episode_re = o.base_episode_re;
  }
  // A base time range stands for the whole range: the new side's --from and --to do not narrow it.
  if (o.base_from_set || o.base_to_set) {
    base_o.from_set = o.base_from_set;
    base_o.from = o.base_from;
    base_o.to_set = o.base_to_set;
    base_o.to = o.base_to;
  }
  if (o.files.size() == 1 && o.base_episode_name_text.empty() && !o.base_from_set && !o.base_to_set) {
    fprintf(stderr,
            "sptrace: diff takes BASE and NEW traces, or one trace with --base-episode-name, --base-from or "
            "--base-to for its base selection\n");
    return kExitUsage;
  }
  side b, n;
  int status = build_profile(base_o, b.p);
  if (status == kExitUnreadable) return status;
  const int new_status = build_profile(new_o, n.p);
  if (new_status == kExitUnreadable) return new_status;
  status = std::max(status, new_status);
  shared_names names;
  add_side(b, names, o.dotted);
  add_side(n, names, o.dotted);
  b.self.resize(names.names.size(), 0);
  const uint64_t bt = b.p.total, nt = n.p.total;

  // The table: methods by the change of their self share, largest first.
  std::vector<uint32_t> order;
  std::vector<double> change(names.names.size(), 0);
  for (uint32_t i = 0; i < names.names.size(); i++) {
    if (!names.is_method[i] || (!b.self[i] && !n.self[i])) continue;
    change[i] = share(n.self[i], nt) - share(b.self[i], bt);
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (std::fabs(change[x]) != std::fabs(change[y])) return std::fabs(change[x]) > std::fabs(change[y]);
    return names.names[x] < names.names[y];
  });
  if (order.size() > o.limit) order.resize(o.limit);
  printf("Differences of %s\nagainst the base %s\n", printable(n.p.title).c_str(), printable(b.p.title).c_str());
  printf("base: %" PRIu64 " samples in %" PRIu64 " passes; new: %" PRIu64 " samples in %" PRIu64
         " passes (shares are of each side's own samples)\n",
         bt, b.p.passes, nt, n.p.passes);
  printf("\nMethods whose self share changed most:\n%8s %8s %8s  %s\n", "base%", "new%", "change", "method");
  for (uint32_t i : order)
    printf("%7.2f%% %7.2f%% %+8.2f  %s\n", 100 * share(b.self[i], bt), 100 * share(n.self[i], nt), 100 * change[i],
           printable(names.names[i]).c_str());
  if (order.empty()) printf("%8s\n", "(none)");
  if (fflush(stdout) != 0) return kExitUnreadable;
  if (bt == 0 || nt == 0) fprintf(stderr, "sptrace: no samples match on the %s side\n", bt == 0 ? "base" : "new");
  if (o.output.empty()) return status;

  // The page: NEW's tree in preorder, children by name, with the base samples of the same path beside each
  // node (0 where the base has no such path).
  std::string json = "{\"title\":";
  append_json_quoted(json, "Differences of " + n.p.title + " against " + b.p.title);
  char buf[256];
  snprintf(buf, sizeof buf,
           "new: %" PRIu64 " samples in %" PRIu64 " passes; base: %" PRIu64 " samples in %" PRIu64
           " passes. Width: new samples; colour: change of share (red grew, blue shrank)",
           nt, n.p.passes, bt, b.p.passes);
  json += ",\"totals\":";
  append_json_quoted(json, buf);
  json += ",\"note\":";
  append_json_quoted(json, "Frames only in the base are not drawn; the table on standard output lists them.");
  json += ",\"names\":[";
  for (size_t i = 0; i < names.names.size(); i++) {
    if (i) json.push_back(',');
    append_json_quoted(json, names.names[i]);
  }
  std::string tree = "", base = "";
  struct visit {
    uint32_t node, base_node;
  };
  std::vector<visit> todo{{0, 0}};
  bool first = true;
  while (!todo.empty()) {
    const visit v = todo.back();
    todo.pop_back();
    const call_tree::node &nd = n.tree.nodes[v.node];
    const uint64_t base_total = v.base_node == UINT32_MAX ? 0 : b.tree.nodes[v.base_node].total;
    snprintf(buf, sizeof buf, "%s%u,%" PRIu64 ",%zu", first ? "" : ",", v.node ? nd.frame : 0u, nd.total,
             nd.children.size());
    tree += buf;
    snprintf(buf, sizeof buf, "%s%" PRIu64, first ? "" : ",", base_total);
    base += buf;
    first = false;
    std::vector<uint32_t> kids = nd.children;
    std::sort(kids.begin(), kids.end(), [&](uint32_t x, uint32_t y) {
      return names.names[n.tree.nodes[x].frame] < names.names[n.tree.nodes[y].frame];
    });
    for (size_t i = kids.size(); i-- > 0;) {
      uint32_t bn = UINT32_MAX;
      if (v.base_node != UINT32_MAX) {
        auto it = b.tree.child_of.find(uint64_t(v.base_node) << 32 | n.tree.nodes[kids[i]].frame);
        if (it != b.tree.child_of.end()) bn = it->second;
      }
      todo.push_back({kids[i], bn});
    }
  }
  json += "],\"tree\":[" + tree + "],\"base\":[" + base + "]";
  snprintf(buf, sizeof buf, ",\"baseTotal\":%" PRIu64 ",\"newTotal\":%" PRIu64 "}", bt, nt);
  json += buf;
  const int page_status = write_page(kDiffPage, json, o.output);
  return page_status != kExitOk ? page_status : status;
}

}  // namespace sptrace
