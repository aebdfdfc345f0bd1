// flame_tree.cpp - the flame graph tree of a profile and the JSON the pages read.
#include "flame_tree.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "escape.h"
#include "trace_reader.h"

namespace sptrace {

// Merges the stacks of a profile into one tree, lays it out in preorder as parallel arrays, and
// writes it as JSON into a page. make_flame_tree first grows nodes with child lists, then sorts
// siblings by name, then numbers the nodes; order translates the first numbering into the second.
// append_flame_json depends on that preorder, since a node's place in the tree is given only by
// the child counts before it.
flame_tree make_flame_tree(const profile &p, const std::vector<uint64_t> &counts, bool dotted) {
  // Built with child lists first, then laid out in preorder.
  struct node {
    uint32_t frame;
    uint64_t value;
    // Indices into nodes rather than pointers, because nodes reallocates as it grows.
    std::vector<uint32_t> kids;
  };
  // The root's frame 0 is a placeholder, not a real frame of the profile.
  std::vector<node> nodes{{0, 0, {}}};
  std::unordered_map<uint64_t, uint32_t> child;  // (parent << 32 | frame) -> node
  std::vector<uint32_t> leaf(counts.size(), 0);
  for (uint32_t id = 0; id < counts.size(); id++) {
    const std::vector<uint32_t> f = stack_frames(p, id);
    const uint64_t n = counts[id];
    uint32_t at = 0;
    nodes[0].value += n;
    // Frames come innermost first, so walking backwards goes from the root outwards. An empty
    // stack skips the loop and its leaf stays the root.
    for (size_t i = f.size(); i-- > 0;) {
      // nodes.size() is the index the new node will get, which holds only because the push_back
      // follows at once. Parent 2 and frame 5 give the key 2 << 32 | 5.
      auto [it, fresh] = child.try_emplace(uint64_t(at) << 32 | f[i], uint32_t(nodes.size()));
      if (fresh) {
        nodes.push_back(node{f[i], 0, {}});
        nodes[at].kids.push_back(it->second);
      }
      at = it->second;
      nodes[at].value += n;
    }
    leaf[id] = at;
  }
  flame_tree t;
  t.names.resize(p.frames.size());
  for (uint32_t i = 0; i < p.frames.size(); i++) t.names[i] = frame_text(p, i, dotted);
  for (node &n : nodes)
    std::sort(n.kids.begin(), n.kids.end(),
              [&](uint32_t a, uint32_t b) { return t.names[nodes[a].frame] < t.names[nodes[b].frame]; });
  // Preorder without recursion: deep stacks must not exhaust ours.
  std::vector<uint32_t> order(nodes.size());  // built node -> preorder index
  std::vector<std::pair<uint32_t, uint32_t>> todo{{0, UINT32_MAX}};
  while (!todo.empty()) {
    const auto [n, up] = todo.back();
    todo.pop_back();
    order[n] = uint32_t(t.name.size());
    t.name.push_back(n == 0 ? 0 : nodes[n].frame);
    t.total.push_back(nodes[n].value);
    t.children.push_back(uint32_t(nodes[n].kids.size()));
    // A parent is popped before its children are pushed, so order[up] is already final here and in
    // the depth below.
    t.parent.push_back(up == UINT32_MAX ? UINT32_MAX : order[up]);
    t.depth.push_back(up == UINT32_MAX ? 0 : t.depth[order[up]] + 1);
    // Pushed last to first, so that the first child in name order is popped next.
    for (size_t i = nodes[n].kids.size(); i-- > 0;) todo.push_back({nodes[n].kids[i], n});
  }
  t.stack_node.resize(counts.size());
  for (uint32_t id = 0; id < counts.size(); id++) t.stack_node[id] = order[leaf[id]];
  return t;
}

const char kSampleNote[] =
    "Stacks are taken at safepoints: each shows where its thread reached the next safepoint poll, not the "
    "instruction it was running, so small methods that the JIT inlines are charged to their callers and leaf "
    "frames understate them.";

void append_json_quoted(std::string &json, std::string_view s) {
  json.push_back('"');
  append_json_string(json, s);
  json.push_back('"');
}

void append_flame_json(std::string &json, const flame_tree &t) {
  json += "\"names\":[";
  for (size_t i = 0; i < t.names.size(); i++) {
    if (i) json.push_back(',');
    append_json_quoted(json, t.names[i]);
  }
  json += "],\"tree\":[";
  char buf[64];
  for (size_t i = 0; i < t.name.size(); i++) {
    // The longest entry is 43 characters: three commas, two numbers of 10 digits and one of 20. It
    // fits buf with its end mark.
    snprintf(buf, sizeof buf, "%s%u,%" PRIu64 ",%u", i ? "," : "", t.name[i], t.total[i], t.children[i]);
    json += buf;
  }
  json += "]";
}

int write_page(std::string_view page, const std::string &json, const std::string &path) {
  // The page must hold the marker, as at serves as a length below. Only its first occurrence is
  // replaced.
  const size_t at = page.find("@DATA@");
  FILE *out = stdout;
  if (!path.empty() && path != "-") {
    out = fopen(path.c_str(), "wb");
    if (!out) {
      fprintf(stderr, "sptrace: %s: %s\n", path.c_str(), strerror(errno));
      return kExitUnreadable;
    }
  }
  fwrite(page.data(), 1, at, out);
  fwrite(json.data(), 1, json.size(), out);
  // 6 is the length of "@DATA@".
  fwrite(page.data() + at + 6, 1, page.size() - at - 6, out);
  bool ok = fflush(out) == 0 && !ferror(out);
  // fclose stands first so that the file is closed even after a failed write, and its own error
  // counts too.
  if (out != stdout) ok = fclose(out) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "sptrace: write error on %s\n", path.empty() || path == "-" ? "standard output" : path.c_str());
    return kExitUnreadable;
  }
  return kExitOk;
}

}  // namespace sptrace
