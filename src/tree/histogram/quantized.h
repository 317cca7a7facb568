#pragma once
// Quantized training: a tree's gradients as small integer pairs packed into 32 bits, and the
// exact integer node histograms built from them. Integer sums do not depend on the order of
// addition, so every path and thread count gives the same cells, and a sibling obtained by
// subtraction equals the one built from its rows.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/backend.h"
#include "tree/histogram/quant_hist.h"

namespace tervane::tree::histogram {

// Forced choices of a quantized build, for tests and benchmarks; the defaults are the
// choices build makes itself. A forced width narrower than the node needs wraps.
struct QuantBuildChoice {
  HistPath path = HistPath::Auto;
  std::optional<QuantWidth> width;        // the histogram's cells
  std::optional<QuantWidth> block_width;  // the partials of the row-block path
};

// Made once per tree, then shared read-only by the tree's node states.
struct QuantizedGradients {
  std::vector<std::int32_t> packed;  // g_q * 65536 + h_q per gradient cell, by row id
  double grad_step = 0.0;            // a sum of g_q stands for sum * grad_step
  double hess_step = 0.0;
  std::uint64_t bound = 0;           // |g_q| <= bound and |h_q| <= bound for every row

  // n_bins (num_grad_quant_bins, 2 ... 127) maps hessians onto 0 ... n_bins and gradients
  // onto -n_bins/2 ... n_bins/2. With stochastic rounding each row rounds up or down by an
  // offset drawn from its index and the seed; otherwise half away from zero. Runs on the
  // current pool; the result is the same for any thread count.
  static QuantizedGradients quantize(std::span<const GradPair> grads, std::uint32_t n_bins,
                                     bool stochastic_rounding, std::uint64_t seed);

  // The node's integer histogram over the listed rows, in the narrowest width its rows
  // need. Below kParallelHistRows rows, or on one thread, the serial walk (its 32-bit
  // scratch flushed every 32767 / bound rows when the cells are wider); an ascending run
  // over complete feature-major columns by feature; anything else in at most one row block
  // per thread. Every path gives the same cells.
  QuantHist build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                  const QuantBuildChoice& choice = {}) const;

  // out becomes one GradStats per cell: (grad_step x sum g, hess_step x sum h).
  void dequantize_into(const QuantHist& hist, std::vector<GradStats>& out) const;
};

// The quantized state a tree builder keeps beside a node.
struct QuantNode {
  QuantHist hist;
  std::shared_ptr<const QuantizedGradients> grads;
};

// Child histograms of a split: the child with fewer rows (the left one on a tie) is built
// from its rows, the other is the parent minus it. Returns (left, right).
std::pair<QuantHist, QuantHist> quant_child_histograms(const QuantizedGradients& grads,
                                                       const data::GHistIndex& index,
                                                       std::span<const std::uint32_t> left_rows,
                                                       std::span<const std::uint32_t> right_rows,
                                                       QuantHist parent);

}  // namespace tervane::tree::histogram
