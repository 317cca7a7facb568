#pragma once
// The best partition of one categorical feature at one node. Fewer than 4 categories: each
// category alone, with the missing rows on either side. Otherwise the categories are ordered
// by their own leaf weight and prefixes of that order are swept from both ends.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/reuse.h"

namespace tervane::tree::builder {

struct CategoryEntry {
  std::uint32_t code = 0;
  GradStats stats;
};

inline constexpr std::size_t kOneHotLimit = 4;
inline constexpr std::size_t kSweepLength = 64;

// One proposal of a sweep. The scorer saw the category set's complement as its left side
// and the set as its right side; the set goes left in the tree.
struct CategoricalProposal {
  GradStats complement;  // scorer-left
  GradStats set_side;    // scorer-right
  bool missing_with_set = false;
  float gain = 0.0f;
  float complement_weight = 0.0f;
  float set_weight = 0.0f;
  std::vector<std::uint32_t> codes;
};

// The positions a sorted sweep reads from each end of the keys' stable ascending order (both
// zeros alike, NaN after every number, equal keys by position): `lowest` from the lowest key
// up, `highest` from the highest key down, `reach` of each or every key when fewer.
struct SweepEnds {
  std::vector<std::uint32_t> lowest;
  std::vector<std::uint32_t> highest;
};

// Fills `ends` (the caller's, reused) without ordering the keys between the two ends.
void sweep_ends(std::span<const float> keys, std::size_t reach, SweepEnds& ends);

// The categorical offer: keep-best on the gain (infinite dropped); the winner is stored as a
// Categories condition with its codes ascending, the set as the left child and
// swap_child_bounds set. Returns whether it won.
bool offer_categorical(BestSplit& best, std::uint32_t feature, CategoricalProposal proposal);

// The choices of a sweep, in the order they are offered: one for the one-hot sweep, the two
// passes' for the sorted one; a pass that chose nothing leaves its slot empty.
using CategoricalProposals = std::array<std::optional<CategoricalProposal>, 2>;

// Sweeps the entries (one per category, the caller's order). node_grad / node_hess are the
// node totals, missing rows included. Reads no best split, so sweeps of several features may
// run at once and be offered afterwards in feature order.
CategoricalProposals propose_categorical(std::span<const CategoryEntry> entries,
                                         const SplitScorer& scorer, std::uint32_t feature,
                                         const CategoricalPenalty* penalty, double node_grad,
                                         double node_hess);

// propose_categorical over one feature's histogram bins, category i being bins[i] with the
// code of cut_values[i]; the same proposals as entries built from them. Panics when the two
// lengths differ.
CategoricalProposals propose_categorical(std::span<const GradStats> bins,
                                         std::span<const float> cut_values,
                                         const SplitScorer& scorer, std::uint32_t feature,
                                         const CategoricalPenalty* penalty, double node_grad,
                                         double node_hess);

// Offers the proposals to `best` in order.
void offer_categorical(BestSplit& best, std::uint32_t feature, CategoricalProposals proposals);

// propose_categorical, then offer_categorical: at most one proposal per pass reaches `best`.
void sweep_categorical(BestSplit& best, std::span<const CategoryEntry> entries,
                       const SplitScorer& scorer, std::uint32_t feature,
                       const CategoricalPenalty* penalty, double node_grad, double node_hess);

}  // namespace tervane::tree::builder
