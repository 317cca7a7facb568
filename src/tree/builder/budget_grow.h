#pragma once
// The budget grower: one single-output tree grown best-first, without shape parameters. A node
// is split only when the five-fold judgement of the split search accepts a split; the frontier
// node with the largest score goes first; growth stops on an empty frontier, at 9999 nodes, or
// once the mean per-row loss decrement of the tree passes the caller's threshold. Leaf values
// are unregularised Newton steps already multiplied by the learning rate.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/builder/budget_search.h"
#include "tree/reg_tree.h"

namespace tervane::tree::builder::budget {

// A tree stops growing once it has more than this many nodes.
inline constexpr std::uint64_t kMaxNodes = 9998;

// A node waiting for expansion: its rows are [start, end) of the row order.
struct Frontier {
  std::uint64_t node = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t depth = 0;
  double key = 0.0;  // node_score of stats
  FoldStats stats;
};

// One per child created, for the driver's tree-level generalisation measure.
struct ChildRecord {
  double generalization = 0.0;           // the split's ratio
  std::array<double, kFolds> weights{};  // the child's weight fitted without each fold
  std::uint64_t n_rows = 0;
};

// A leaf and its rows [start, end) of the row order.
struct LeafRange {
  std::uint64_t node = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

enum class StopReason : std::uint8_t {
  FrontierEmpty = 0,
  Threshold = 1,  // the mean decrement passed the stop threshold
  NodeLimit = 2,
};

struct GrownTree {
  RegTree tree;
  std::vector<ChildRecord> child_records;
  std::vector<std::uint32_t> rows;  // every row once; each node's rows contiguous
  std::vector<LeafRange> leaves;
  StopReason stop_reason = StopReason::FrontierEmpty;

  // margins[r] = leaf value + margins[r] (f32) for every row of every leaf. Panics on a row
  // or a leaf range out of range.
  void apply(std::span<float> margins) const;
};

// Grows one tree from the binned index and one gradient pair per dataset row. Throws the
// model-format TervaneError when the root's hessian sum or leaf value is not a finite f32.
// Panics when the gradients do not match the index's rows, the cut pointers do not tile the
// bins, or a stop threshold comes without a decrement callback.
GrownTree grow(const data::GHistIndex& index, std::span<const GradPair> gradients,
               const GrowSettings& settings);

}  // namespace tervane::tree::builder::budget
