// Split search of the multi-output builder: weights and gains summed over the gradient
// columns, numeric scans in both missing directions, one-hot and sorted-partition searches
// of categorical features, and the node evaluation over its features.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/categorical.h"
#include "tree/builder/multi/grow.h"
#include "tree/categories.h"

namespace tervane::tree::builder::multi {
namespace {

// -(2 alpha |w| + 2 g w + (h + lambda) w^2) in f64 for an f64 weight.
double side_score(const SplitConstants& c, double g, double h, double w) {
  // Twice the side's loss reduction at weight w. At the optimum w = -g / (h + lambda) with alpha 0
  // it equals g * g / (h + lambda); for example g = 2, h = 1, lambda = 1 gives w = -1 and a score
  // of -(-4 + 2) = 2 = 4 / 2.
  return -(2.0 * c.alpha * std::abs(w) + 2.0 * g * w + (h + c.lambda) * (w * w));
}

// The same for an f32 weight, whose square is formed in f32.
double side_score(const SplitConstants& c, double g, double h, float w) {
  // Here w * w is rounded in f32 before it is widened, unlike the f64 overload, so scores of f32
  // weights keep that rounding.
  const auto wd = static_cast<double>(w);
  return -(2.0 * c.alpha * static_cast<double>(std::abs(w)) + 2.0 * g * wd +
           (h + c.lambda) * static_cast<double>(w * w));
}

// A side's best score without bounds.
double free_score(const SplitConstants& c, double g, double h) {
  // A side without positive hessian adds nothing, and h + lambda is never divided by here.
  if (h <= 0.0) return 0.0;
  const double t = soft_threshold(g, c.alpha);
  // With no step cap the weight sits at its stationary point, so the score reduces to the closed
  // form t * t / (h + lambda).
  if (c.max_delta_step == 0.0) return t * t / (h + c.lambda);
  // A capped weight is no longer stationary, so it is scored through side_score. For example, with
  // g = -4, h = 1, lambda = 1 and alpha 0, w = 2; a cap of 0.5 gives w = 0.5 and a score of 3.5
  // instead of 8.
  double w = -t / (h + c.lambda);
  if (std::abs(w) > c.max_delta_step) w = std::copysign(c.max_delta_step, w);
  return side_score(c, g, h, w);
}

// The mean over the k columns; an empty span gives 0 / 0 = NaN, which fails every admissibility
// test in split_gain.
double mean_hess(std::span<const GradStats> side) {
  double h = 0.0;
  for (const GradStats& s : side) h += s.hess;
  return h / static_cast<double>(side.size());
}

// Histograms are bin-major, with k cells per bin, so bin b's cells are [b * k, b * k + k).
std::span<const GradStats> cells_of(std::span<const GradStats> hist, std::uint64_t bin,
                                    std::uint64_t k) {
  return hist.subspan(bin * k, k);
}

void add_cells(std::span<GradStats> acc, std::span<const GradStats> cells) {
  for (std::size_t t = 0; t < acc.size(); ++t) acc[t] += cells[t];
}

// out = a - b, cell by cell.
void difference(std::span<const GradStats> a, std::span<const GradStats> b,
                std::span<GradStats> out) {
  for (std::size_t t = 0; t < out.size(); ++t) out[t] = a[t] - b[t];
}

// Exact comparison: after the forward scan has added every bin, any difference from the parent
// means some rows fell in no bin (missing values).
bool differs(std::span<const GradStats> a, std::span<const GradStats> b) {
  for (std::size_t t = 0; t < a.size(); ++t) {
    if (a[t].grad != b[t].grad || a[t].hess != b[t].hess) return true;
  }
  return false;
}

// Keeps (left, right) in `best` when its gain beats it.
void offer(Candidate& best, std::span<const GradStats> left, std::span<const GradStats> right,
           const Condition& condition, float gain, std::uint32_t feature, bool missing_in_left) {
  // Ties and non-finite gains are settled by loses_to; the sides are copied, so the scan can keep
  // reusing its buffers.
  if (!best.loses_to(gain, feature)) return;
  best.left.assign(left.begin(), left.end());
  best.right.assign(right.begin(), right.end());
  best.condition = condition;
  best.gain = gain;
  best.feature = feature;
  best.missing_in_left = missing_in_left;
}

// Ascending with every NaN after all numbers, so the sort has a strict weak order.
bool score_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

float unbounded_weight(const SplitConstants& c, double g, double h) {
  if (h <= 0.0) return 0.0f;
  return static_cast<float>(raw_weight(c, g, h));
}

// A NaN or infinite gain never wins. On equal gains the lower feature id wins, and within one
// feature a later candidate must be strictly better, so the earliest in scan order is kept.
bool Candidate::loses_to(float other_gain, std::uint32_t other_feature) const noexcept {
  if (!std::isfinite(other_gain)) return false;
  if (other_feature < feature) return other_gain >= gain;
  return other_gain > gain;
}

void Candidate::merge(Candidate&& other) {
  if (loses_to(other.gain, other.feature)) *this = std::move(other);
}

// Bounds are stored per node and column at node * k + t; the unbounded weight is clamped into
// them.
float Grow::weight(std::uint64_t node, std::uint64_t t, double g, double h) const {
  float w = unbounded_weight(config.constants, g, h);
  if (bounded()) {
    const std::size_t at = node * gradients.k + t;
    if (w < lower_bounds[at]) w = lower_bounds[at];
    if (w > upper_bounds[at]) w = upper_bounds[at];
  }
  return w;
}

double Grow::score(std::span<const GradStats> stats, std::span<const float> weights) const {
  double total = 0.0;
  for (std::size_t t = 0; t < stats.size(); ++t) {
    total += side_score(config.constants, stats[t].grad, stats[t].hess, weights[t]);
  }
  return total;
}

std::pair<float, float> Grow::side_weights(std::uint64_t node, std::uint64_t t,
                                           std::int8_t monotone, const GradStats& left,
                                           const GradStats& right) const {
  const float wl = weight(node, t, left.grad, left.hess);
  const float wr = weight(node, t, right.grad, right.hess);
  // The shared weight is used only when bounds exist and the pair breaks the feature's monotone
  // sign; otherwise each side keeps its own clamped weight.
  if (!bounded() || !((monotone > 0 && wl > wr) || (monotone < 0 && wl < wr))) return {wl, wr};
  const SplitConstants& c = config.constants;
  const double h = left.hess + right.hess;
  double w = 0.0;
  if (!(h <= 0.0)) {
    // The joint minimiser of both sides' objectives under one weight: summing the two sides
    // doubles alpha and lambda and adds the gradients and hessians.
    w = -soft_threshold(left.grad + right.grad, 2.0 * c.alpha) / (h + 2.0 * c.lambda);
    if (c.max_delta_step != 0.0 && std::abs(w) > c.max_delta_step) {
      w = std::copysign(c.max_delta_step, w);
    }
  }
  // The tied weight is clamped once, so both sides get the identical value and the constraint
  // holds exactly.
  float tied = static_cast<float>(w);
  const std::size_t at = node * gradients.k + t;
  if (tied < lower_bounds[at]) tied = lower_bounds[at];
  if (tied > upper_bounds[at]) tied = upper_bounds[at];
  return {tied, tied};
}

double Grow::split_gain(std::uint64_t node, std::int8_t monotone,
                        std::span<const GradStats> left, std::span<const GradStats> right) const {
  const SplitConstants& c = config.constants;
  const double ml = mean_hess(left);
  const double mr = mean_hess(right);
  // Both mean hessians must be positive and at least min_child_weight; -inf marks the split
  // inadmissible, and offer never keeps it.
  if (!(ml > 0.0 && mr > 0.0 && ml >= c.min_child_weight && mr >= c.min_child_weight)) {
    return -std::numeric_limits<double>::infinity();
  }
  double gain = 0.0;
  // Without bounds each column's sides take their best weights independently, so the monotone sign
  // has no effect on this path.
  if (!bounded()) {
    for (std::size_t t = 0; t < left.size(); ++t) {
      gain += free_score(c, left[t].grad, left[t].hess) + free_score(c, right[t].grad, right[t].hess);
    }
    return gain;
  }
  for (std::size_t t = 0; t < left.size(); ++t) {
    const auto [wl, wr] = side_weights(node, t, monotone, left[t], right[t]);
    gain += side_score(c, left[t].grad, left[t].hess, wl) +
            side_score(c, right[t].grad, right[t].hess, wr);
  }
  return gain;
}

bool Grow::enumerate_numeric(std::uint64_t node, std::span<const GradStats> hist,
                             std::uint32_t lo, std::uint32_t hi, std::uint32_t feature,
                             bool forward, Candidate& best) const {
  // Forward: acc is the prefix of bins lo..b going left, and missing rows stay in rest on the
  // right. Returns whether a backward pass can differ, which happens only when missing rows exist.
  const std::uint64_t k = gradients.k;
  if (lo >= hi) return false;
  const std::span<const GradStats> parent(node_stats.data() + node * k, k);
  const double own = node_gains[node];
  const std::int8_t monotone = config.monotone_sign(feature);
  std::vector<GradStats> acc(k);
  std::vector<GradStats> rest(k);
  if (forward) {
    for (std::uint32_t b = lo; b < hi; ++b) {
      add_cells(acc, cells_of(hist, b, k));
      difference(parent, acc, rest);
      // Gains are relative to the node's own gain, so a positive value means improvement.
      const auto gain = static_cast<float>(split_gain(node, monotone, acc, rest) - own);
      offer(best, acc, rest, condition::Bin{b}, gain, feature, false);
    }
    return k > 0 && differs(acc, parent);
  }
  // Backward: acc is the suffix b..hi-1 going right, and rest (the lower bins plus missing rows)
  // goes left. With lo = 10 and hi = 13, b = 12 gives Bin{11}, and b = 10 sends only the missing
  // rows left.
  for (std::uint32_t b = hi; b-- > lo;) {
    add_cells(acc, cells_of(hist, b, k));
    difference(parent, acc, rest);
    const auto gain = static_cast<float>(split_gain(node, monotone, rest, acc) - own);
    const Condition cond = b > lo ? Condition{condition::Bin{b - 1u}} : Condition{condition::Missing{}};
    offer(best, rest, acc, cond, gain, feature, true);
  }
  return false;
}

void Grow::one_hot(std::uint64_t node, std::span<const GradStats> hist, std::uint32_t lo,
                   std::uint32_t hi, std::uint32_t feature, Candidate& result) const {
  const std::uint64_t k = gradients.k;
  const std::span<const GradStats> parent(node_stats.data() + node * k, k);
  const double own = node_gains[node];
  const std::int8_t monotone = config.monotone_sign(feature);
  // Missing rows are the parent minus every bin of the feature.
  std::vector<GradStats> missing(parent.begin(), parent.end());
  for (std::uint32_t b = lo; b < hi; ++b) {
    const auto cells = cells_of(hist, b, k);
    for (std::size_t t = 0; t < k; ++t) missing[t] -= cells[t];
  }
  Candidate local;
  std::vector<GradStats> set(k);
  std::vector<GradStats> rest(k);
  for (std::uint32_t b = lo; b < hi; ++b) {
    const Condition cond = condition::Categories{{category_code(index.cuts.cut_values[b])}};
    const auto cells = cells_of(hist, b, k);
    // Each category alone forms the right side, once without and once with the missing rows; the
    // missing rows lie left exactly when they are not added to the set.
    for (const bool with_missing : {false, true}) {
      for (std::size_t t = 0; t < k; ++t) set[t] = with_missing ? cells[t] + missing[t] : cells[t];
      difference(parent, set, rest);
      const auto gain = static_cast<float>(split_gain(node, monotone, rest, set) - own);
      offer(local, rest, set, cond, gain, feature, !with_missing);
    }
  }
  // Candidates compete locally first, then the feature's best is merged under the same tie rules.
  result.merge(std::move(local));
}

void Grow::partition(std::uint64_t node, std::span<const GradStats> hist, std::uint32_t lo,
                     std::uint32_t hi, std::uint32_t feature, Candidate& result) const {
  const std::uint64_t k = gradients.k;
  const SplitConstants& c = config.constants;
  const std::span<const GradStats> parent(node_stats.data() + node * k, k);
  const double own = node_gains[node];
  const std::int8_t monotone = config.monotone_sign(feature);
  const std::size_t n_bins = hi - lo;

  // Bins ordered by how their own weights lean along the node's weights.
  std::vector<float> node_weight(k);
  // A bin's score is the dot product of its unbounded weights with the node's, so bins leaning the
  // same way as the node sort high.
  for (std::size_t t = 0; t < k; ++t) node_weight[t] = unbounded_weight(c, parent[t].grad, parent[t].hess);
  std::vector<double> scores(n_bins, 0.0);
  for (std::size_t i = 0; i < n_bins; ++i) {
    const auto cells = cells_of(hist, lo + i, k);
    for (std::size_t t = 0; t < k; ++t) {
      scores[i] += static_cast<double>(unbounded_weight(c, cells[t].grad, cells[t].hess) * node_weight[t]);
    }
  }
  std::vector<std::size_t> order(n_bins);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps bin order among equal scores; NaN scores go last.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return score_before(scores[a], scores[b]); });

  // At least one position; with n_bins at most kSweepLength this tries sets of 1 to n_bins - 1
  // bins.
  const std::size_t positions = std::max<std::size_t>(std::min<std::size_t>(n_bins, kSweepLength) - 1, 1);
  std::vector<GradStats> acc(k);
  std::vector<GradStats> rest(k);
  // Ascending: the low-score prefix is the set, the missing rows stay with the rest.
  // Descending: the high-score bins leave the set, which keeps the missing rows.
  for (const bool ascending : {true, false}) {
    Candidate local;
    std::size_t chosen = 0;
    std::fill(acc.begin(), acc.end(), GradStats{});
    for (std::size_t i = 0; i < positions; ++i) {
      add_cells(acc, cells_of(hist, lo + order[ascending ? i : n_bins - 1 - i], k));
      difference(parent, acc, rest);
      const auto left = ascending ? std::span<const GradStats>(rest) : std::span<const GradStats>(acc);
      const auto right = ascending ? std::span<const GradStats>(acc) : std::span<const GradStats>(rest);
      const auto gain = static_cast<float>(split_gain(node, monotone, left, right) - own);
      // chosen records only improving positions, so it ends as the index of the local best.
      if (!local.loses_to(gain, feature)) continue;
      offer(local, left, right, condition::Missing{}, gain, feature, ascending);
      chosen = i;
    }
    // Nothing admissible in this direction: no condition is built.
    if (local.left.empty()) continue;
    // The set always names the right side's bins. Ascending: the chosen + 1 lowest bins.
    // Descending: the bins left after removing chosen + 1 high ones; for example, n_bins = 6 and
    // chosen = 1 leaves 4.
    const std::size_t set_size = ascending ? chosen + 1 : n_bins - 1 - chosen;
    std::vector<std::uint32_t> codes;
    codes.reserve(set_size);
    for (std::size_t j = 0; j < set_size; ++j) {
      codes.push_back(category_code(index.cuts.cut_values[lo + order[j]]));
    }
    std::sort(codes.begin(), codes.end());
    local.condition = condition::Categories{std::move(codes)};
    result.merge(std::move(local));
  }
}

Candidate Grow::search_feature(std::uint64_t node, std::span<const GradStats> hist,
                               std::uint32_t feature) const {
  const auto& cut_ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(feature + 1u < cut_ptrs.size(), "searched feature out of range");
  const std::uint32_t lo = cut_ptrs[feature];
  const std::uint32_t hi = cut_ptrs[feature + 1];
  Candidate result;
  // A feature without cut bins yields an empty candidate.
  if (lo >= hi) return result;
  if (!index.cuts.is_categorical(feature)) {
    // The backward scan only matters when the forward one finds rows outside every bin.
    if (enumerate_numeric(node, hist, lo, hi, feature, true, result)) {
      enumerate_numeric(node, hist, lo, hi, feature, false, result);
    }
  } else if (hi - lo < kOneHotLimit) {
    one_hot(node, hist, lo, hi, feature, result);
  } else {
    partition(node, hist, lo, hi, feature, result);
  }
  return result;
}

Candidate Grow::evaluate(std::uint64_t node, std::span<const GradStats> hist,
                         std::span<const std::uint32_t> features,
                         const std::optional<InteractionState>& allowed,
                         std::uint64_t n_rows) const {
  std::vector<std::uint32_t> kept;
  kept.reserve(features.size());
  for (std::uint32_t f : features) {
    if (allowed) {
      const auto& list = allowed->allowed;
      // The binary search needs the allowed list sorted ascending; a single entry is compared
      // directly.
      const bool in = list.size() == 1 ? list[0] == f
                                       : std::binary_search(list.begin(), list.end(), f);
      if (!in) continue;
    }
    kept.push_back(f);
  }
  Candidate best;
  // Small nodes, fewer than two features or a single thread take the serial loop. Either way
  // results merge in kept order, so both paths pick the same winner.
  if (n_rows < kParallelNodeRows || kept.size() < 2 || parallel::current_num_threads() < 2) {
    for (std::uint32_t f : kept) best.merge(search_feature(node, hist, f));
    return best;
  }
  std::vector<Candidate> found = parallel::parallel_map(
      kept.size(), [&](std::size_t i) { return search_feature(node, hist, kept[i]); });
  for (Candidate& c : found) best.merge(std::move(c));
  return best;
}

}  // namespace tervane::tree::builder::multi
