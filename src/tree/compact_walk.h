#pragma once
// Steps of a walk over the compact forest on row-major values (NaN is missing), shared by
// the block kernels and single-row prediction.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "tree/categories.h"
#include "tree/compact.h"

namespace tervane::tree::compact {

inline bool is_leaf(const CNode& n, std::uint32_t i) noexcept { return n.child == i; }

// The value as a numeric node compares it: sign-flipped when missing values go right. A
// mask, not a branch, as sparse rows mix the two sides unpredictably.
inline float oriented(const CNode& n, float v) noexcept {
  static_assert(kMissingRightBit << 27 == 0x80000000u);
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ ((n.slot & kMissingRightBit) << 27));
}

// Categorical split on a value (NaN is missing).
inline std::uint32_t categorical_step(const CNode& n, float v, const std::uint32_t* categories) noexcept {
  if (v != v) return (n.extra & 2u) ? n.child : n.child + 1;
  const std::uint32_t code = category_code(v);
  const std::uint32_t end = n.extra >> 2;
  for (std::uint32_t i = n.key; i < end; ++i) {
    if (categories[i] == code) return n.child;
  }
  return n.child + 1;
}

// One step on a row-major value of the node's feature.
inline std::uint32_t value_step(const CNode& n, float v, const std::uint32_t* categories) noexcept {
  if (n.extra & 1u) return categorical_step(n, v, categories);
  return n.child + static_cast<std::uint32_t>(n.key < key(oriented(n, v)));
}

// The leaf a row reaches from `root`; get(feature) gives its value.
template <class Get>
std::uint32_t walk_values(const CompactForest& f, std::uint32_t root, Get&& get) {
  const CNode* nodes = f.nodes.data();
  std::uint32_t i = root;
  for (;;) {
    const CNode& n = nodes[i];
    if (is_leaf(n, i)) return i;
    i = value_step(n, get(n.slot >> 5), f.categories.data());
  }
}

// The same on the row's keys, laid out as lock_step_keys reads them (a categorical node
// reads key(x) and steps on the value it came from), over the forest's nodes or another
// numbering of their slots.
inline std::uint32_t walk_keys(const CNode* nodes, const std::uint32_t* categories, std::uint32_t root,
                               const std::uint32_t* row_keys) {
  std::uint32_t i = root;
  for (;;) {
    const CNode& n = nodes[i];
    if (is_leaf(n, i)) return i;
    const std::uint32_t k = row_keys[n.slot >> 4];
    i = (n.extra & 1u) ? categorical_step(n, value_of_key(k), categories)
                       : n.child + static_cast<std::uint32_t>(n.key < k);
  }
}

// One row through a group of trees in lock step, each idx[j] starting at its root, for
// exactly `depth` steps (leaves are fixed points). The row's keys: row_keys[2f] = key(x_f),
// row_keys[2f + 1] = key(0 - x_f), so a node's slot >> 4 picks its key.
template <std::size_t kTrees>
inline void lock_step_keys(const CNode* nodes, std::uint32_t depth, const std::uint32_t* row_keys,
                           std::uint32_t* idx) noexcept {
  for (std::uint32_t s = 0; s < depth; ++s) {
    for (std::size_t j = 0; j < kTrees; ++j) {
      const CNode& n = nodes[idx[j]];
      idx[j] = n.child + static_cast<std::uint32_t>(n.key < row_keys[n.slot >> 4]);
    }
  }
}

// The same for rows too wide for a key table: each key is computed from the value.
template <std::size_t kTrees>
inline void lock_step_values(const CNode* nodes, std::uint32_t depth, const float* values,
                             std::uint32_t* idx) noexcept {
  for (std::uint32_t s = 0; s < depth; ++s) {
    for (std::size_t j = 0; j < kTrees; ++j) {
      const CNode& n = nodes[idx[j]];
      idx[j] = n.child + static_cast<std::uint32_t>(n.key < key(oriented(n, values[n.slot >> 5])));
    }
  }
}

}  // namespace tervane::tree::compact
