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
#include "tree/hist/backend.h"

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

// Consumes the parent's histogram; `features`, when not empty, narrows the build as in
// HistogramBackend::build_features. No clamping follows the subtraction: a derived cell may
// keep rounding residue (a tiny negative hessian where the true sum is 0).
ChildHistograms child_histograms(const tree::hist::HistogramBackend& backend,
                                 const data::GHistIndex& index,
                                 std::span<const GradPair> gradients,
                                 std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows,
                                 std::vector<GradStats> parent,
                                 std::span<const std::uint32_t> features = {});

// parent -= small, where small was built from small_rows by backend: the parent's buffer
// becomes the sibling's histogram.
void subtract_sibling(const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
                      std::span<const std::uint32_t> small_rows, std::span<GradStats> parent,
                      std::span<const GradStats> small);

// A histogram buffer of n cells with unspecified contents, reusing one this thread handed
// back when it can: trees of many small nodes then neither return their buffers to the
// system nor fault fresh pages in for every split.
std::vector<GradStats> take_histogram(std::size_t n);

// Hands a node's histogram back for reuse on this thread (at most 8 MiB are kept per thread:
// the histograms of a whole tree of some 60 leaves over a few thousand bins).
void recycle_histogram(std::vector<GradStats>& hist) noexcept;

}  // namespace tervane::tree::builder::partition
