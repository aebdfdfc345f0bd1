// call_tree.h - stacks merged into a tree of calls, for `tree` and `diff`.
#ifndef SPTRACE_CALL_TREE_H
#define SPTRACE_CALL_TREE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sptrace {

struct call_tree {
  struct node {
    uint32_t frame;   // the caller's frame id (UINT32_MAX for the root)
    uint32_t parent;  // UINT32_MAX for the root
    uint64_t total = 0, self = 0;
    std::vector<uint32_t> children;
  };
  std::vector<node> nodes{node{UINT32_MAX, UINT32_MAX, 0, 0, {}}};  // node 0: the root above all frames
  std::unordered_map<uint64_t, uint32_t> child_of;                  // parent << 32 | frame -> node
  uint32_t child(uint32_t parent, uint32_t frame);
  // Adds count samples of a stack given from its outermost frame inwards
  // (for a callers' tree, the running frame first).
  void add(const uint32_t *frames_outer_first, size_t n, uint64_t count);
};

// The tree as indented text, one line per node whose total is at least
// min_percent of total: "  total%   self%  samples  method". Siblings by
// total, then by name. name(frame) gives a frame's text.
std::string call_tree_text(const call_tree &t, const std::function<std::string(uint32_t)> &name, uint64_t total,
                           double min_percent);

}  // namespace sptrace

#endif
