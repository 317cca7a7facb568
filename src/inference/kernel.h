#pragma once
// Kernels of kernel-ridge inference over n training rows. A kernel is any type with
//   n_rows()                        the training row count,
//   Scratch / scratch()             per-worker buffers of one row computation,
//   add_row(i, scratch, out)        out[j] += k(i, j) for every training row j < out.size(),
// used through static dispatch: the solvers and weight norms are templates over it.
//
// LeafKernel is the leaf co-membership kernel of a Boulevard model: every tree in which
// rows i and j share a leaf adds that leaf's weight, k(i, j) = sum_t w(l_t(i)) [l_t(i) =
// l_t(j)], with w(l) = 1 / ((reg_lambda / subsample + n_l) T) over the n_l training rows
// of leaf l (0 for an empty leaf).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "parallel/parallel.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::inference {

template <class K>
concept Kernel = requires(const K& k, typename K::Scratch& s, std::span<double> out) {
  { k.n_rows() } -> std::convertible_to<std::uint64_t>;
  { k.scratch() } -> std::same_as<typename K::Scratch>;
  k.add_row(std::uint64_t{0}, s, out);
};

class LeafKernel {
 public:
  static constexpr std::uint32_t kInnerNode = 0xFFFFFFFFu;
  struct Scratch {};

  // Over the n training rows whose leaf nodes (row-major, one column per tree of the
  // model) are `leaf_nodes`; s = reg_lambda / subsample. Throws InvalidData on `train`
  // when a leaf is reached by fewer rows than its stored hessian sum (rows other than
  // the ones the model was grown on).
  static LeafKernel build(const model::BoostedModel& model, std::span<const std::uint32_t> leaf_nodes,
                          std::uint64_t n, double s);

  std::uint64_t n_rows() const noexcept { return n_rows_; }
  std::uint64_t n_trees() const noexcept { return n_trees_; }
  std::uint64_t n_leaves() const noexcept { return leaf_weights_.size(); }
  Scratch scratch() const { return {}; }

  // Row i of the kernel added into out.
  void add_row(std::uint64_t i, Scratch& scratch, std::span<double> out) const;
  // The kernel row of any row from the leaf node it reaches in every tree (one per tree).
  void add_leaf_nodes(std::span<const std::uint32_t> nodes, std::span<double> out) const;

  // The leaf number of node `node` of tree t (kInnerNode for a split node).
  std::uint32_t leaf_of(std::uint64_t tree, std::uint32_t node) const;
  // The leaf training row i reaches in tree t.
  std::uint32_t row_leaf(std::uint64_t i, std::uint64_t t) const { return row_leaves_[i * n_trees_ + t]; }
  std::span<const double> leaf_weights() const noexcept { return leaf_weights_; }
  std::span<const std::uint32_t> leaf_rows(std::uint32_t leaf) const {
    return std::span<const std::uint32_t>(leaf_rows_).subspan(
        leaf_row_starts_[leaf], leaf_row_starts_[leaf + 1] - leaf_row_starts_[leaf]);
  }

 private:
  void add_leaf(std::uint32_t leaf, std::span<double> out) const;

  std::uint64_t n_rows_ = 0;
  std::uint64_t n_trees_ = 0;
  std::vector<std::uint64_t> tree_starts_;   // T + 1 node offsets
  std::vector<std::uint32_t> node_leaf_;     // per node of every tree
  std::vector<std::uint32_t> row_leaves_;    // n x T leaf numbers
  std::vector<double> leaf_weights_;         // per leaf
  std::vector<std::uint64_t> leaf_row_starts_;  // L + 1
  std::vector<std::uint32_t> leaf_rows_;     // each leaf's rows, ascending
};

// The n x n kernel, row-major, rows filled in parallel (one scratch per task).
template <Kernel K>
std::vector<double> dense(const K& kernel) {
  const std::uint64_t n = kernel.n_rows();
  std::vector<double> out(n * n, 0.0);
  parallel::parallel_for(0, n, 16, [&](std::size_t lo, std::size_t hi) {
    typename K::Scratch scratch = kernel.scratch();
    for (std::size_t i = lo; i < hi; ++i)
      kernel.add_row(i, scratch, std::span<double>(out).subspan(i * n, n));
  });
  return out;
}

}  // namespace tervane::inference
