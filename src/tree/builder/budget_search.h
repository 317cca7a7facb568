#pragma once
// Split search of the budget grower. Every row belongs to fold (row id mod 5); statistics are
// kept per fold so that a split's child weights can be fitted on four folds and tested on the
// fifth. A split is accepted only when that five-fold estimate says it generalises, and splits
// are compared by their gain adjusted for generalisation and for the stability of the fold
// weights. Weights are plain Newton steps, -G / (H + 1e-8): no lambda, alpha or clamp here.
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"

namespace tervane::tree::builder::budget {

inline constexpr std::size_t kFolds = 5;
// Added to every hessian sum that divides.
inline constexpr double kEps = 1e-8;
// Nodes (and leaves, for the decrement) of this many rows or more go parallel on a pool of two
// or more threads.
inline constexpr std::uint64_t kParallelRows = 4096;
// Rows per chunk of update_decrement.
inline constexpr std::size_t kDecrementChunk = 4096;

// Gradient sum, hessian sum and row count of a set of rows, per fold.
struct FoldStats {
  std::array<double, kFolds> grad{};
  std::array<double, kFolds> hess{};
  std::array<std::uint32_t, kFolds> count{};

  // Sums over the folds, fold 0 first.
  double sum_grad() const noexcept {
    return (((grad[0] + grad[1]) + grad[2]) + grad[3]) + grad[4];
  }
  double sum_hess() const noexcept {
    return (((hess[0] + hess[1]) + hess[2]) + hess[3]) + hess[4];
  }
  std::uint64_t rows() const noexcept {
    std::uint64_t n = 0;
    for (const std::uint32_t c : count) n += c;
    return n;
  }

  void add(std::size_t fold, const GradPair& p) noexcept {
    grad[fold] += static_cast<double>(p.grad);
    hess[fold] += static_cast<double>(p.hess);
    count[fold] += 1;
  }
  FoldStats& operator+=(const FoldStats& o) noexcept {
    for (std::size_t k = 0; k < kFolds; ++k) {
      grad[k] += o.grad[k];
      hess[k] += o.hess[k];
      count[k] += o.count[k];
    }
    return *this;
  }
  FoldStats& operator-=(const FoldStats& o) noexcept {
    for (std::size_t k = 0; k < kFolds; ++k) {
      grad[k] -= o.grad[k];
      hess[k] -= o.hess[k];
      count[k] -= o.count[k];
    }
    return *this;
  }
  friend FoldStats operator+(FoldStats a, const FoldStats& b) noexcept { return a += b; }
  friend FoldStats operator-(FoldStats a, const FoldStats& b) noexcept { return a -= b; }
  friend bool operator==(const FoldStats&, const FoldStats&) = default;
};

// Row id and leaf value -> the row's loss decrement. Called from several threads at once.
using DecrementFn = std::function<double(std::uint32_t row, float leaf_value)>;

// The settings of one budget tree, as the training driver hands them over.
struct GrowSettings {
  // Set: every new leaf's rows are costed with `decrement`, and growth stops once the mean
  // decrement over the dataset's rows exceeds the threshold.
  std::optional<double> stop_threshold;
  DecrementFn decrement;
  double max_delta_step = 0.0;  // 0 or less: no clamp
  float learning_rate = 1.0f;
};

// -G / (H + 1e-8): the weight of the split search.
inline double newton_weight(double g, double h) noexcept { return -g / (h + kEps); }

// 2G*w + w*(H + 1e-8)*w at the side's weight w: minus its loss reduction.
inline double side_term(double g, double h, double w) noexcept {
  return (2.0 * g) * w + (w * (h + kEps)) * w;
}

// A node's own score, G^2 / (H + 1e-8), formed as -side_term at its weight.
inline double node_score(double g, double h) noexcept {
  return -side_term(g, h, newton_weight(g, h));
}

// Ascending key of the float64 total order (-NaN < -inf < -0.0 < +0.0 < inf < NaN).
inline std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The stored leaf value of sums (G, H): the Newton weight clamped to +-max_delta_step when that
// is positive, rounded to f32, times the learning rate in f32.
float leaf_value(const GrowSettings& settings, double g, double h) noexcept;

// The node being split.
struct NodeCtx {
  const GrowSettings& settings;
  std::uint64_t depth = 0;
  std::uint64_t n_rows = 0;
  double score = 0.0;  // node_score of totals
  FoldStats totals;    // all the node's rows, missing values included
  bool is_root = false;

  // Whether a split with these sides and gain would store only finite f32 values: the gain,
  // both hessian sums and both leaf values.
  static bool representable(const GrowSettings& settings, double gl, double hl, double gr,
                            double hr, double gain) noexcept;
};

// The judgement of one split.
struct SplitScore {
  double score = 0.0;           // the adjusted score splits are compared by
  double gain = 0.0;            // the plain gain
  double generalization = 0.0;  // (base - mean in-fold loss) / (base - mean held-out loss)
  std::array<double, kFolds> left_weights{};   // the left weight fitted without each fold
  std::array<double, kFolds> right_weights{};
};

// The best split of one feature.
struct Candidate {
  std::vector<std::uint64_t> left_bins;  // categorical: the global bins sent left
  double score = 0.0;
  double gain = 0.0;
  double generalization = 0.0;
  std::array<double, kFolds> left_weights{};
  std::array<double, kFolds> right_weights{};
  FoldStats left;
  FoldStats right;
  std::uint64_t split_bin = 0;  // numeric: bins up to and including it go left
  std::uint32_t feature = 0;
  bool missing_left = false;
};

// The lowest generalisation ratio a split below the root may have: lower for deeper (up to
// depth 3), smaller (below 2048 rows) and more stable nodes.
double generalization_floor(bool categorical, std::uint64_t depth, std::uint64_t n_rows,
                            double stability);

// Judges a split of the node into left and right. `best` is the feature's best score so far
// (-infinity when there is none): a split that cannot beat it even at the largest adjustment
// is not judged further. A split whose adjusted score is NaN (fold weights that are not
// finite) is refused.
std::optional<SplitScore> feature_split(double best, const NodeCtx& ctx, bool categorical,
                                        const FoldStats& left, const FoldStats& right);

// Where in a feature's scan a split was proposed.
struct ScanPosition {
  std::uint32_t feature = 0;
  std::uint64_t lo = 0;  // the feature's first global bin
  bool categorical = false;
  std::span<const std::uint32_t> order;  // local bins in scan order
  std::size_t p = 0;
};

// Keep-best: the split replaces `best` when there is none or its score is strictly larger.
void offer(std::optional<Candidate>& best, const SplitScore& split, const ScanPosition& at,
           const FoldStats& left, const FoldStats& right, bool missing_left);

// The bins of one feature in scan order, with the node's rows that have no bin in it.
// Numeric features are scanned in bin order, categorical ones by ascending G / (H + 1e-8)
// (total order, ties by bin); bins without rows propose nothing and are left out. At every
// position the split sends the bins so far left and the missing rows right, and (with
// missing rows, before the last position) the bins so far and the missing rows left.
class FeatureScan {
 public:
  enum class Judge : std::uint8_t {
    Folds,  // feature_split
    Plain,  // the plain positive gain of the small-root fallback
  };

  // `hist` is the node's histogram (one FoldStats per global bin of the index); `filled`, when
  // given, lists the feature's local bins that hold rows, ascending.
  FeatureScan(const data::GHistIndex& index, std::span<const FoldStats> hist, const NodeCtx& ctx,
              std::uint32_t feature,
              std::optional<std::span<const std::uint32_t>> filled = std::nullopt);

  // The first split in scan order with the highest score among those the judge accepts,
  // when that score is above `beat`.
  std::optional<Candidate> best(Judge judge,
                                double beat = -std::numeric_limits<double>::infinity()) const;

 private:
  // The two sides of variant v (0: missing right, 1: missing left) at a prefix.
  std::pair<FoldStats, FoldStats> sides(const FoldStats& prefix, int variant) const;
  std::optional<Candidate> best_by_folds(double beat) const;
  std::optional<Candidate> best_plain() const;
  Candidate candidate(const SplitScore& s, std::size_t p, int variant,
                      const FoldStats& prefix) const;

  std::span<const FoldStats> bins_;  // the feature's slice of the histogram
  const NodeCtx& ctx_;
  std::vector<std::uint32_t> order_;  // local bins with rows, in scan order
  FoldStats missing_;
  FoldStats total_;  // all bins
  std::uint64_t lo_ = 0;
  std::uint32_t feature_ = 0;
  bool categorical_ = false;
  bool has_missing_ = false;
};

// The best acceptable split of one feature at the node, or nothing. A root of fewer than 9
// rows without one falls back to the plain positive gain. `filled` as for FeatureScan. With
// `beat`, only a split scoring above it is returned (a root of fewer than 9 rows ignores it).
std::optional<Candidate> find_split(
    const data::GHistIndex& index, std::span<const FoldStats> hist, const NodeCtx& ctx,
    std::uint32_t feature, std::optional<std::span<const std::uint32_t>> filled = std::nullopt,
    double beat = -std::numeric_limits<double>::infinity());

struct RowDecrement {
  std::uint32_t row = 0;
  double decrement = 0.0;
};

// decrement(row, leaf_value) for every row of the chunk, in order.
std::vector<RowDecrement> update_decrement(std::span<const std::uint32_t> rows,
                                           const DecrementFn& decrement, float leaf_value);

}  // namespace tervane::tree::builder::budget
