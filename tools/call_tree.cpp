// call_tree.cpp - the call tree and its text.
#include "call_tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace sptrace {

uint32_t call_tree::child(uint32_t parent, uint32_t frame) {
  // The parent goes in the high 32 bits, so parent 2 with frame 7 has key 200000007h. The value
  // offered is the index the new node will get, which holds only because the push follows
  // directly.
  auto [it, added] = child_of.try_emplace(uint64_t(parent) << 32 | frame, uint32_t(nodes.size()));
  if (added) {
    // The push may move the nodes, so the parent is indexed again afterwards and no reference is
    // held across it.
    nodes.push_back(node{frame, parent, 0, 0, {}});
    nodes[parent].children.push_back(it->second);
  }
  return it->second;
}

// Each node on the path gains count in total, but only the last gains it in self. An empty stack
// therefore counts as self of the root.
void call_tree::add(const uint32_t *frames, size_t n, uint64_t count) {
  uint32_t at = 0;
  nodes[0].total += count;
  for (size_t i = 0; i < n; i++) {
    at = child(at, frames[i]);
    nodes[at].total += count;
  }
  nodes[at].self += count;
}

std::string call_tree_text(const call_tree &t, const std::function<std::string(uint32_t)> &name, uint64_t total,
                           double min_percent) {
  std::vector<std::string> texts(t.nodes.size());
  auto text_of = [&](uint32_t n) -> const std::string & {
    if (texts[n].empty()) texts[n] = name(t.nodes[n].frame);
    return texts[n];
  };
  // With total 10 and min_percent 45, keep is 4.5: a node of 5 samples is shown and one of 4 is
  // dropped along with its whole subtree, whose totals cannot exceed its own.
  const double keep = double(total) * min_percent / 100.0;
  auto pct = [&](uint64_t v) { return total ? 100.0 * double(v) / double(total) : 0.0; };
  std::string out;
  char head[96];
  snprintf(head, sizeof head, "%8s %7s %9s  %s\n", "total%", "self%", "samples", "method");
  out += head;
  // Depth first without recursion: stacks may be thousands of frames deep.
  struct visit {
    uint32_t node;
    uint32_t depth;
  };
  std::vector<visit> todo;
  auto push_children = [&](uint32_t n, uint32_t depth) {
    std::vector<uint32_t> kids;
    for (uint32_t c : t.nodes[n].children)
      if (t.nodes[c].total > 0 && double(t.nodes[c].total) >= keep) kids.push_back(c);
    std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
      if (t.nodes[a].total != t.nodes[b].total) return t.nodes[a].total > t.nodes[b].total;
      return text_of(a) < text_of(b);
    });
    // The stack is popped from the back, so pushing in reverse prints the largest sibling first,
    // and its subtree comes out before the next sibling.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back({*it, depth});
  };
  push_children(0, 0);
  // Past this depth the indentation stops growing and the line says its depth.
  constexpr uint32_t kMaxIndent = 64;
  while (!todo.empty()) {
    const visit v = todo.back();
    todo.pop_back();
    const call_tree::node &n = t.nodes[v.node];
    char cols[96];
    snprintf(cols, sizeof cols, "%7.2f%% %6.2f%% %9" PRIu64 "  ", pct(n.total), pct(n.self), n.total);
    out += cols;
    out.append(size_t(std::min(v.depth, kMaxIndent)) * 2, ' ');
    if (v.depth > kMaxIndent) out += "[" + std::to_string(v.depth + 1) + "] ";  // its level, from 1
    out += text_of(v.node);
    out.push_back('\n');
    push_children(v.node, v.depth + 1);
  }
  return out;
}

}  // namespace sptrace
