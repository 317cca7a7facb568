/*
 * Flattens each RegTree into compact nodes. A breadth-first layout first fixes every node's
 * position and places its two children next to each other. Each node is then encoded as a leaf, a
 * categorical or a numeric CNode, with category sets and vector leaves appended to forest-wide
 * arrays at an offset. Per-tree metadata and the symmetric form are recorded as each tree is
 * finished. Values too wide for the 32-bit words raise model-format errors as trees are added.
 */
#include "tree/compact.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "error.h"
#include "panic.h"

namespace tervane::tree {
namespace compact {

// Moves the bits one unit towards -inf: a positive float's magnitude bits shrink and a negative's
// grow. Either zero becomes 0x80000001, the negative float closest to zero.
std::uint32_t next_down_bits(float t) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(t);
  if (t == 0.0f) return 0x80000001u;
  return t > 0.0f ? bits - 1 : bits + 1;
}

CNode numeric_node(const Node& node, std::uint32_t first_child) noexcept {
  const std::uint32_t slot = node.split_feature << 5;
  // With missing going left, the first child is left. A row moves to the second child when
  // key(nextDown(t)) < key(x), that is when x >= t; e.g. t = 1.0 sends 1.0 right and 0.99 left.
  if (node.default_left) {
    return CNode{slot, key(std::bit_cast<float>(next_down_bits(node.split_cond))), first_child, 0};
  }
  // With missing going right, the step compares negated values. key(0 - t) < key(-x) holds exactly
  // when x < t, which sends the row to the second child, and lay_out places the left child there
  // for this case.
  return CNode{slot + kMissingRightBit, key(0.0f - node.split_cond), first_child, 0};
}

}  // namespace compact

namespace {

// The category end is stored shifted left by 2 in extra, so it must fit in 30 bits.
constexpr std::uint32_t kMaxCategoryEnd = 0x3FFFFFFFu;

TervaneError refuse(std::string message) { return TervaneError::model_format(message); }

// Breadth-first order of the nodes reachable from the root, with each queued node's first
// child position (0 for leaves) and depth.
struct Layout {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> first_child;
  std::vector<std::uint32_t> depth;
};

void lay_out(const RegTree& tree, Layout& out) {
  out.order.assign(1, 0);
  out.first_child.clear();
  out.depth.assign(1, 0);
  const std::size_t n = tree.nodes.size();
  // The queue grows while it is read, so q visits nodes in breadth-first order.
  for (std::size_t q = 0; q < out.order.size(); ++q) {
    const Node& node = tree.nodes[out.order[q]];
    if (node.is_leaf()) {
      out.first_child.push_back(0);
      continue;
    }
    // Each internal node adds two entries. More entries than nodes means some node is reached
    // twice, and without this check a cycle would grow the queue without end.
    TERVANE_CHECK(out.order.size() + 2 <= n, "compact layout: a node is reached twice");
    TERVANE_CHECK(node.left >= 0 && node.right >= 0 && static_cast<std::size_t>(node.left) < n &&
                      static_cast<std::size_t>(node.right) < n,
                  "compact layout: child index outside the tree");
    // Numeric missing-right nodes queue the right child first so that a missing key of 0 lands on
    // the first child. Categorical nodes always keep left first and route missing values through a
    // bit in extra.
    const bool right_first = !node.is_categorical && !node.default_left;
    // Holds the local position of the first sibling; build adds the tree's base.
    out.first_child.push_back(static_cast<std::uint32_t>(out.order.size()));
    out.order.push_back(static_cast<std::uint32_t>(right_first ? node.right : node.left));
    out.order.push_back(static_cast<std::uint32_t>(right_first ? node.left : node.right));
    out.depth.push_back(out.depth[q] + 1);
    out.depth.push_back(out.depth[q] + 1);
  }
}

}  // namespace

CompactForest CompactForest::build(std::span<const RegTree> trees) {
  std::uint64_t total = 0;
  for (const RegTree& t : trees) total += t.nodes.size();
  // Node positions are 32-bit, so the whole forest must fit in that range.
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    throw refuse(fmt::format("{} nodes do not fit the compact encoding", total));
  }
  CompactForest f;
  f.nodes.reserve(total);
  f.node_ids.reserve(total);
  f.trees.reserve(trees.size());
  f.symmetric.reserve(trees.size());
  Layout layout;
  for (const RegTree& tree : trees) {
    TERVANE_CHECK(!tree.nodes.empty(), "compact layout of a tree without nodes");
    // Category ranges in this tree are shifted by the codes already appended from earlier trees.
    const std::uint64_t cat_base = f.categories.size();
    f.categories.insert(f.categories.end(), tree.categories.begin(), tree.categories.end());
    lay_out(tree, layout);
    const auto base = static_cast<std::uint32_t>(f.nodes.size());
    TreeMeta meta;
    meta.root = base;
    const std::uint64_t k = tree.size_leaf_vector;
    for (std::size_t q = 0; q < layout.order.size(); ++q) {
      const std::uint32_t id = layout.order[q];
      const Node& node = tree.nodes[id];
      const auto self = static_cast<std::uint32_t>(base + q);
      meta.max_depth = std::max(meta.max_depth, layout.depth[q]);
      CNode c;
      if (node.is_leaf()) {
        std::uint32_t extra = std::bit_cast<std::uint32_t>(node.leaf_value);
        // Vector leaves store an offset into leaf_vectors in extra. Single-value leaves store the
        // float's bits.
        if (k >= 2) {
          if (f.leaf_vectors.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw refuse("leaf vectors exceed the compact encoding");
          }
          TERVANE_CHECK((std::uint64_t{id} + 1) * k <= tree.leaf_vectors.size(),
                        "leaf vectors shorter than the nodes");
          extra = static_cast<std::uint32_t>(f.leaf_vectors.size());
          f.leaf_vectors.insert(f.leaf_vectors.end(), tree.leaf_vectors.begin() + id * k,
                                tree.leaf_vectors.begin() + (id + 1) * k);
        }
        // A leaf points at itself, and its key equals key(+inf), which no row key exceeds, so
        // every step from it stays on it.
        c = CNode{0, compact::kLeafKey, self, extra};
      } else {
        const std::uint32_t first = base + layout.first_child[q];
        meta.max_feature = std::max(meta.max_feature, node.split_feature);
        if (node.is_categorical) {
          meta.has_categorical = true;
          const std::uint64_t begin = node.cat_begin + cat_base;
          const std::uint64_t end = node.cat_end + cat_base;
          if (end > kMaxCategoryEnd) throw refuse("categorical set range does not fit the compact encoding");
          // extra packs end << 2, then bit 1 for default-left, then bit 0 to mark the node as
          // categorical for value_step and walk_keys.
          c = CNode{node.split_feature << 5, static_cast<std::uint32_t>(begin), first,
                    static_cast<std::uint32_t>(end << 2) | (node.default_left ? 2u : 0u) | 1u};
        } else {
          c = compact::numeric_node(node, first);
        }
      }
      f.nodes.push_back(c);
      f.node_ids.push_back(id);
    }
    // The feature is stored as feature << 5 in slot, which overflows past 2^27 - 1.
    if (meta.max_feature > compact::kMaxFeature) {
      throw refuse(fmt::format("feature index {} does not fit the compact split encoding", meta.max_feature));
    }
    f.trees.push_back(meta);
    f.symmetric.push_back(symmetric_form(f.nodes, base));
  }
  return f;
}

}  // namespace tervane::tree
