/*
 * Converts a compact tree into a level table when every inner node on a level has the same slot
 * and key. A breadth-first pass records each level's split and counts the leaves it meets. Each
 * table index is then traced from the root, one bit per level with the highest bit first, to the
 * leaf it reaches.
 */
#include "tree/oblivious.h"

#include "panic.h"
#include "tree/compact.h"

namespace tervane::tree {
namespace {

constexpr std::size_t kMaxLevels = 16;

// A compact leaf has a child field that points back to itself.
bool is_leaf(std::span<const CNode> nodes, std::uint32_t i) { return nodes[i].child == i; }

}  // namespace

std::optional<SymmetricTree> symmetric_form(std::span<const CNode> nodes, std::uint32_t root) {
  SymmetricTree out;
  std::uint64_t leaves = 0;
  std::vector<std::uint32_t> frontier{root};
  std::vector<std::uint32_t> next;
  while (!frontier.empty()) {
    next.clear();
    bool have = false;
    std::uint32_t slot = 0, key = 0;
    for (const std::uint32_t i : frontier) {
      const CNode& n = nodes[i];
      if (is_leaf(nodes, i)) {
        ++leaves;
        continue;
      }
      if (n.extra & 1u) return std::nullopt;  // categorical
      if (!have) {
        slot = n.slot;
        key = n.key;
        have = true;
      } else if (n.slot != slot || n.key != key) {
        return std::nullopt;
      }
      next.push_back(n.child);
      // The two children sit next to each other, at child and child + 1.
      next.push_back(n.child + 1);
    }
    if (have) {
      if (out.level_slots.size() == kMaxLevels) return std::nullopt;
      out.level_slots.push_back(slot);
      out.level_keys.push_back(key);
    }
    frontier.swap(next);
  }
  const std::uint64_t d = out.depth();
  // Example: depth 3 gives a table of 8 entries and needs at least 2 leaves.
  if (d < 2 || 4 * leaves < (std::uint64_t{1} << d)) return std::nullopt;
  const std::uint64_t size = std::uint64_t{1} << d;
  out.leaf_nodes.resize(size);
  out.leaf_words.resize(size);
  for (std::uint64_t t = 0; t < size; ++t) {
    std::uint32_t i = root;
    for (std::uint64_t l = 0; l < d && !is_leaf(nodes, i); ++l) {
      // Bit l of t, counted from the top, picks child or child + 1. A leaf reached early fills
      // every index that shares its prefix.
      i = nodes[i].child + static_cast<std::uint32_t>((t >> (d - 1 - l)) & 1u);
    }
    if (!is_leaf(nodes, i)) panic("internal error: entered unreachable code: patterns end at leaves");
    out.leaf_nodes[t] = i;
    out.leaf_words[t] = nodes[i].extra;
  }
  return out;
}

}  // namespace tervane::tree
