#pragma once
// The serial walk over one numeric feature's bins shared by the standard search (after a NaN
// gain, and with reuse penalties) and the path-smoothed search: every threshold with the
// missing rows right, then, when the node has missing rows, every threshold with them left.
#include <cstdint>
#include <span>

#include "tree/gain.h"
#include "tree/grad_stats.h"

namespace tervane::tree::builder::hist_tree {

// offer(condition, left, right, default_left) for every candidate, forward pass first; the
// backward pass runs only when the index has missing cells and the bins do not account for
// all of `node`. `first_bin` is the global index of bins[0].
template <class Offer>
void walk_thresholds(std::span<const GradStats> bins, std::uint64_t first_bin,
                     const GradStats& node, bool dense, const Offer& offer) {
  GradStats left;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    left += bins[i];
    offer(Condition{condition::Bin{first_bin + i}}, left, node - left, false);
  }
  if (dense || (left.grad == node.grad && left.hess == node.hess)) return;
  GradStats right;
  for (std::size_t i = bins.size(); i-- > 0;) {
    right += bins[i];
    const Condition cond =
        i == 0 ? Condition{condition::Missing{}} : Condition{condition::Bin{first_bin + i - 1}};
    offer(cond, node - right, right, true);
  }
}

}  // namespace tervane::tree::builder::hist_tree
