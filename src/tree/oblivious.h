#pragma once
// The table form of a symmetric tree, one whose levels each share a single numeric split:
// a row's leaf is found by one comparison per level and one table load.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tervane::tree {

struct CNode;

struct SymmetricTree {
  std::vector<std::uint32_t> level_slots;  // root level first; 2 to 16 levels
  std::vector<std::uint32_t> level_keys;
  std::vector<std::uint32_t> leaf_nodes;  // 2^levels compact node indices
  std::vector<std::uint32_t> leaf_words;  // the extra word of each of those leaves

  std::uint64_t depth() const noexcept { return level_slots.size(); }
};

// The table of the tree rooted at `root` in `nodes`, or nullopt when it is not symmetric
// (a categorical split, differing splits on a level, fewer than 2 or more than 16 levels,
// or fewer distinct leaves than a quarter of the table).
std::optional<SymmetricTree> symmetric_form(std::span<const CNode> nodes, std::uint32_t root);

}  // namespace tervane::tree
