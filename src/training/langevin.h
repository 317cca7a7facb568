#pragma once
// Langevin boosting: each round's tree structure is searched on gradients with Gaussian
// noise, and each new tree's leaves are then re-estimated from the noise-free gradients
// with noise of their own. Draws are counter-based (a key from seed, tag, round and tree;
// draw e from two SplitMix64 outputs), so they do not depend on threads or chunking.
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "grad_pair.h"
#include "tree/builder/shared.h"
#include "tree/reg_tree.h"

namespace tervane::training {

// The SplitMix64 output function.
constexpr std::uint64_t splitmix_fin(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Standard normal draw number e of key (Box-Muller on two (0, 1] uniforms).
double gaussian_draw(std::uint64_t key, std::uint64_t e);

// What the tree grower hands over for a leaf renewal.
struct RenewalContext {
  const data::DMatrix& dtrain;
  std::span<const GradPair> clean_gradients;  // rows x n_outputs, before structure noise
  std::span<const std::uint32_t> rows;        // the tree's rows
  std::span<const tree::builder::LeafRows> leaf_rows;  // may be empty
  std::uint64_t n_outputs = 1;
  std::uint64_t iteration = 0;
  std::uint64_t tree_index = 0;
};

struct Langevin {
  // Rounded to float32, kept in float64.
  double lambda = 0.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;
  double min_child_weight = 0.0;
  double noise_scale = 0.0;  // sqrt(2 / (T x eta))
  std::uint64_t seed = 0;

  // The round's gradients with noise_scale x N(0, 1) added to every gradient (hessians
  // unchanged), written into `buffer`; returns the buffer.
  static std::span<const GradPair> structure_gradients(std::uint64_t seed, double noise_scale,
                                                       std::span<const GradPair> gradients,
                                                       std::uint64_t iteration,
                                                       std::vector<GradPair>& buffer);

  // Rewrites the leaves of a freshly grown tree with noisy Newton steps from the clean
  // gradients: the scalar leaves of output k, or whole leaf vectors in multi-output mode.
  void renew_leaves(tree::RegTree& tree, bool multi_output, std::uint64_t output,
                    const RenewalContext& ctx) const;
};

}  // namespace tervane::training
