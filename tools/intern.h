// intern.h - byte strings interned to dense ids, and the hash they are found by.
#ifndef SPTRACE_INTERN_H
#define SPTRACE_INTERN_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sptrace {

uint64_t hash_bytes(const void *p, size_t n);

// Byte strings interned to dense ids (0, 1, 2, ... in the order they were
// first seen), in an open-addressing table.
struct intern_table {
  std::vector<uint64_t> slots;    // (hash high 32 bits) << 32 | (id + 1); 0 = empty
  std::vector<uint64_t> offsets;  // start of id's key in arena; one extra at the end
  std::string arena;
  intern_table();
  uint32_t intern(std::string_view key);
  uint32_t find(std::string_view key) const;  // UINT32_MAX when absent
  std::string_view key(uint32_t id) const {
    return std::string_view(arena).substr(offsets[id], offsets[id + 1] - offsets[id]);
  }
  size_t size() const { return offsets.size() - 1; }
};

}  // namespace sptrace

#endif
