#pragma once
// The two children's histograms of a split: the child with fewer rows is built from its rows
// (the left one on a tie) and the sibling is the parent minus it, in the parent's buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/backend.h"

namespace tervane::tree::builder::hist_tree {
class HistPool;
}

namespace tervane::tree::builder::partition {

struct ChildHistograms {
  std::vector<GradStats> left;
  std::vector<GradStats> right;
};

// Whether a split's children are had by building the left one (fewer rows, or a tie) and
// deriving the right.
inline bool builds_left(std::size_t left_rows, std::size_t right_rows) noexcept {
  return left_rows <= right_rows;
}

// Consumes the parent's histogram; the built child's buffer comes from `pool`, every cell
// rewritten. No clamping follows the subtraction: a derived cell may keep rounding residue (a
// tiny negative hessian where the true sum is 0).
ChildHistograms child_histograms(const tree::histogram::HistogramBackend& backend,
                                 const data::GHistIndex& index,
                                 std::span<const GradPair> gradients,
                                 std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows,
                                 std::vector<GradStats> parent, hist_tree::HistPool& pool);

// parent -= small, where small was built from small_rows by backend: the parent's buffer
// becomes the sibling's histogram.
void subtract_sibling(const tree::histogram::HistogramBackend& backend, const data::GHistIndex& index,
                      std::span<const std::uint32_t> small_rows, std::span<GradStats> parent,
                      std::span<const GradStats> small);

}  // namespace tervane::tree::builder::partition
