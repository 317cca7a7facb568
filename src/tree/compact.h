#pragma once
// The compact forest: every tree of a model flattened breadth first into 16-byte nodes,
// siblings adjacent, with the threshold, the missing direction and the negated comparison
// folded into one unsigned compare on order-preserving keys, and leaves as fixed points
// of a step. The GPU predictor uploads these arrays unchanged, so every word is a format.
//
// CNode words          numeric, missing left  numeric, missing right  categorical           leaf
//   slot               feature << 5           (feature << 5) + 16     feature << 5          0
//   key                key(nextDown(t))       key(0 - t)              cat begin + base      0xFF800000
//   child              left                   right                   left                  itself
//   extra              0                      0                       end+base<<2|dl<<1|1   value bits / vector offset
// A step goes to child + (key < the row's key at slot); missing values have key 0 and so
// take the first child, which is the default side.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/oblivious.h"
#include "tree/reg_tree.h"

namespace tervane::tree {

struct CNode {
  std::uint32_t slot;
  std::uint32_t key;
  std::uint32_t child;
  std::uint32_t extra;
};
static_assert(sizeof(CNode) == 16);

struct TreeMeta {
  std::uint32_t root = 0;
  std::uint32_t max_depth = 0;    // edges from the root to the deepest node
  std::uint32_t max_feature = 0;  // largest split feature; 0 without splits
  bool has_categorical = false;
};

struct CompactForest {
  std::vector<CNode> nodes;
  std::vector<std::uint32_t> node_ids;  // the RegTree node each compact node was made from
  std::vector<std::uint32_t> categories;
  std::vector<float> leaf_vectors;
  std::vector<TreeMeta> trees;
  std::vector<std::optional<SymmetricTree>> symmetric;  // one entry per tree

  // Lays out every tree in order. Throws ModelFormat when the encoding cannot hold the
  // model: 2^32 nodes or more, a split feature of 2^27 or more, a category range past
  // 0x3FFFFFFF or a vector-leaf offset past 2^32.
  static CompactForest build(std::span<const RegTree> trees);
};

namespace compact {

inline constexpr std::uint32_t kLeafKey = 0xFF800000u;  // key(+inf)
inline constexpr std::uint32_t kMaxFeature = (1u << 27) - 1;
inline constexpr std::uint32_t kMissingRightBit = 16;

// Order-preserving key of a float: NaN 0, -0 and +0 alike, key(-inf) = 0x007FFFFF,
// key(+inf) = 0xFF800000.
inline std::uint32_t key(float v) noexcept {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(v + 0.0f);
  const std::uint32_t k = u ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(u) >> 31) | 0x80000000u);
  // NaN gives 0 through a mask: a select here may become a branch, which NaN-heavy rows
  // mispredict.
  return k & (0u - static_cast<std::uint32_t>((u & 0x7FFFFFFFu) <= 0x7F800000u));
}

// The value a key came from (0 gives NaN); -0 comes back as +0.
inline float value_of_key(std::uint32_t k) noexcept {
  if (k == 0) return std::bit_cast<float>(0x7FC00000u);
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

// The largest float below t, on its bits (-inf gives a NaN).
std::uint32_t next_down_bits(float t) noexcept;

// The compact node of a numeric split, as the layout table gives it, with its first child.
CNode numeric_node(const Node& node, std::uint32_t first_child) noexcept;

}  // namespace compact
}  // namespace tervane::tree
