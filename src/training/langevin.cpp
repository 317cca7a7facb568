// Langevin structure noise and leaf renewal.
#include "training/langevin.h"

#include <cmath>
#include <numbers>

#include "panic.h"
#include "parallel/parallel.h"
#include "rng.h"
#include "training/row_reader.h"

namespace tervane::training {
namespace {

// "SGLB_str" and "SGLB_lef" as big-endian words.
constexpr std::uint64_t kStructureTag = 0x53474C425F737472ULL;
// A second tag gives leaf renewal its own key chain, so that under one seed its draws never reuse
// the keys of the structure noise.
constexpr std::uint64_t kLeafTag = 0x53474C425F6C6566ULL;
// Elements per task when adding structure noise. Each draw depends only on the key and the element
// index, so the chunk size does not change any value.
constexpr std::size_t kNoiseChunk = 8192;
constexpr std::size_t kRouteChunk = 1024;

// Folds one value into a key through the SplitMix64 finaliser. Nesting calls chains seed, tag,
// round and tree into a single key.
std::uint64_t mix_key(std::uint64_t key, std::uint64_t value) {
  return splitmix_fin((key ^ value) + kGoldenGamma);
}

// Keeps the top 53 bits, adds 1 and scales by 2^-53, giving (0, 1]: z = 0 maps to 2^-53 and all
// ones maps to 1.0. The excluded 0 keeps log(u1) finite in gaussian_draw.
double unit_open_low(std::uint64_t z) {
  return static_cast<double>((z >> 11) + 1) * 0x1p-53;
}

// The L1 shrink toward zero. With alpha = 1, g = 3 gives 2 and g = -0.5 gives 0.
double soft_threshold(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

}  // namespace

double gaussian_draw(std::uint64_t key, std::uint64_t e) {
  // Draw e uses counters 2e+1 and 2e+2, so no two draws share a uniform. Only the cosine half of
  // Box-Muller is used.
  const std::uint64_t z1 = splitmix_fin(key + (2 * e + 1) * kGoldenGamma);
  const std::uint64_t z2 = splitmix_fin(key + (2 * e + 2) * kGoldenGamma);
  const double u1 = unit_open_low(z1);
  const double u2 = unit_open_low(z2);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::span<const GradPair> Langevin::structure_gradients(std::uint64_t seed, double noise_scale,
                                                        std::span<const GradPair> gradients,
                                                        std::uint64_t iteration,
                                                        std::vector<GradPair>& buffer) {
  const std::uint64_t k1 = splitmix_fin(seed + kGoldenGamma);
  const std::uint64_t key = mix_key(mix_key(k1, kStructureTag), iteration);
  // The buffer is overwritten with a copy of the gradients. Hessians are carried over untouched
  // and only .grad gets noise.
  buffer.assign(gradients.begin(), gradients.end());
  std::span<GradPair> out(buffer);
  parallel::parallel_for(0, out.size(), kNoiseChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t e = lo; e < hi; ++e) {
      // Element e indexes the flat rows x outputs array. The sum is formed in double and rounded
      // once to float.
      out[e].grad = static_cast<float>(noise_scale * gaussian_draw(key, e) +
                                       static_cast<double>(out[e].grad));
    }
  });
  return out;
}

void Langevin::renew_leaves(tree::RegTree& tree, bool multi_output, std::uint64_t output,
                            const RenewalContext& ctx) const {
  // For a scalar tree only column `output` is summed. With n_outputs = 3 and output = 2, row 5
  // reads element 17.
  const std::uint64_t width = multi_output ? ctx.n_outputs : 1;
  const std::uint64_t offset = multi_output ? 0 : output;
  const std::uint64_t n_nodes = tree.nodes.size();
  if (multi_output) {
    TERVANE_CHECK(tree.size_leaf_vector == ctx.n_outputs, "leaf vectors narrower than the outputs");
  }
  std::vector<double> g(n_nodes * width, 0.0);
  std::vector<double> h(n_nodes * width, 0.0);
  const auto add_row = [&](std::uint64_t node, std::uint32_t r) {
    const std::uint64_t base = static_cast<std::uint64_t>(r) * ctx.n_outputs + offset;
    for (std::uint64_t j = 0; j < width; ++j) {
      g[node * width + j] += static_cast<double>(ctx.clean_gradients[base + j].grad);
      h[node * width + j] += static_cast<double>(ctx.clean_gradients[base + j].hess);
    }
  };
  // Builder-supplied leaf lists avoid routing. Without them, every row of the tree is sent down
  // the finished tree.
  if (!ctx.leaf_rows.empty()) {
    for (const tree::builder::LeafRows& leaf : ctx.leaf_rows) {
      TERVANE_CHECK(leaf.node < n_nodes, "leaf row list of a node outside the tree");
      for (const std::uint32_t r : leaf.rows) add_row(leaf.node, r);
    }
  } else {
    // Rows ascend, so summing in row order equals summing each leaf's sorted list.
    const MatrixRows reader(ctx.dtrain);
    // Leaves are found in parallel, but the sums are taken serially in row order, so the
    // floating-point sum does not depend on threads.
    std::vector<std::uint64_t> leaf_of(ctx.rows.size());
    parallel::parallel_for(0, ctx.rows.size(), kRouteChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) leaf_of[i] = tree.find_leaf(reader.row(ctx.rows[i]));
    });
    for (std::size_t i = 0; i < ctx.rows.size(); ++i) add_row(leaf_of[i], ctx.rows[i]);
  }

  const std::uint64_t l1 = splitmix_fin(seed + kGoldenGamma);
  // The tree index is mixed in so that trees of the same round get different leaf noise.
  const std::uint64_t key =
      mix_key(mix_key(mix_key(l1, kLeafTag), ctx.iteration), ctx.tree_index);
  for (std::uint64_t node = 0; node < n_nodes; ++node) {
    if (!tree.nodes[node].is_leaf()) continue;
    for (std::uint64_t j = 0; j < width; ++j) {
      const double gs = g[node * width + j];
      const double hs = h[node * width + j];
      float value = 0.0f;
      // A leaf with no positive hessian, or one below min_child_weight, becomes 0 without noise.
      // Otherwise, with no noise, gs = -4, hs = 3, lambda = 1 and alpha = 0 give w = 4 / 4 = 1.
      if (hs > 0.0 && hs >= min_child_weight) {
        const double noisy = gs + gaussian_draw(key, node * width + j) * noise_scale *
                                      std::sqrt(lambda + std::fabs(hs));
        double w = -soft_threshold(noisy, alpha) / (lambda + hs);
        // A max_delta_step of 0 means no clamp. With a bound of 1, w = -2.5 becomes -1.
        if (max_delta_step != 0.0 && std::fabs(w) > max_delta_step) {
          w = std::copysign(max_delta_step, w);
        }
        value = static_cast<float>(w);
      }
      if (multi_output) {
        tree.leaf_vectors[node * width + j] = value;
      } else {
        tree.nodes[node].leaf_value = value;
      }
    }
  }
}

}  // namespace tervane::training
