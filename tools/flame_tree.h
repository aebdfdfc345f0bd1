// flame_tree.h - the stacks of a profile merged, root first, into the tree that the flame graph pages draw,
// and its JSON form.
#ifndef SPTRACE_FLAME_TREE_H
#define SPTRACE_FLAME_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "profile.h"

namespace sptrace {

// A tree in preorder: node 0 is the root; a node's children follow it, in name order.
struct flame_tree {
  std::vector<std::string> names;    // per frame id of the profile, its text
  std::vector<uint32_t> name;        // per node: frame id (0 for the root, whose name is not shown)
  std::vector<uint64_t> total;       // per node: samples of the stacks through it
  std::vector<uint32_t> children;    // per node: its number of children
  std::vector<uint32_t> parent;      // per node: its parent (UINT32_MAX for the root)
  std::vector<uint32_t> depth;       // per node: 0 for the root
  std::vector<uint32_t> stack_node;  // per stack id of the profile: the node of its innermost frame
};

// Merges the stacks of p, each weighted by counts[stack id] (zero-weight stacks are kept, so that every
// stack has a node).
flame_tree make_flame_tree(const profile &p, const std::vector<uint64_t> &counts, bool dotted);

// Appends "names":[...],"tree":[name,total,children,...] (each string escaped by append_json_string).
void append_flame_json(std::string &json, const flame_tree &t);

// What a sample is, under every flame graph, so that no one reads it as the instruction a thread ran.
extern const char kSampleNote[];

// Appends s as a quoted JSON string.
void append_json_quoted(std::string &json, std::string_view s);

// Writes page with json where its "@DATA@" stands to path ("" or "-": standard output). Returns kExitOk, or
// kExitUnreadable after a message on standard error.
int write_page(std::string_view page, const std::string &json, const std::string &path);

}  // namespace sptrace

#endif
