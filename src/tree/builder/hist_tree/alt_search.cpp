// The path-smoothed and randomised split searches. Path smoothing pulls every child weight
// towards its parent's output by path_smooth over the child's estimated rows; extra trees
// draw one threshold per numeric feature and one category prefix per categorical feature
// from a generator seeded by the run, the tree and the node. Categories are ordered by
// G / (H + lambda) and cut into a prefix and the rest.
#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <optional>
#include <utility>

#include "panic.h"
#include "rng.h"
#include "tree/builder/hist_tree/feature_walk.h"
#include "tree/builder/hist_tree/split_search.h"
#include "tree/builder/smoothed.h"
#include "tree/categories.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// Added to the input of every mix step, so that chained steps in node_generator do not feed a
// stage the plain result of the stage before.
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// Three rounds of xor-shift and multiply, so each output bit depends on many input bits;
// node_generator uses it to spread nearby seeds, tree seeds and node ids apart.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The seed depends only on the run's extra seed, the tree seed and the node id, folded in that
// order. A node revisited with the same three values gets the same generator, so its random draws
// repeat.
Rng node_generator(std::uint64_t extra_seed, std::uint64_t tree_seed, std::uint64_t node_id) {
  const std::uint64_t z1 = mix(extra_seed + kGolden) ^ tree_seed;
  const std::uint64_t z2 = mix(z1 + kGolden) ^ node_id;
  return Rng(mix(z2 + kGolden));
}

// The smoothed weight blends the node's own weight with its parent's output by row count, for
// example w = 2, n = 10, s = 10, p = 0 gives ws = 2·10/20 + 0 = 1. The score stays 0 unless h is
// positive and reaches min_child_weight.
Smoothed smoothed_node(const SplitConstants& c, double path_smooth, const SplitContext& ctx) {
  const double g = ctx.sums.grad;
  const double h = ctx.sums.hess;
  const double n = static_cast<double>(ctx.rows);
  const double s = path_smooth;
  const double p = ctx.parent_output;
  const double w = h > 0.0 ? raw_weight(c, g, h) : 0.0;
  const double ws = w * n / (s + n) + p * s / (s + n);
  const double t = soft_threshold(g, c.alpha);
  const double score =
      (h > 0.0 && h >= c.min_child_weight) ? -(ws * ((h + c.lambda) * ws) + ws * (2.0 * t)) : 0.0;
  return Smoothed{s, n, p, n / h, score};
}

// Exact comparison: any difference at all counts, which is how categories() detects rows that fall
// in no bin.
bool differs(const GradStats& a, const GradStats& b) {
  return a.grad != b.grad || a.hess != b.hess;
}

// Gain of one category prefix and the two child weights; the weights stay 0 when scoring does not
// need them.
struct CategoryScore {
  double gain = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
};

// Plain scoring of one category prefix. Without monotone constraints anywhere in the model
// the weights are not needed (leaf values come from the final sums) and recorded as 0.
std::optional<CategoryScore> plain_category_score(const SplitConstants& c, const Bounds& bounds,
                                                  float parent_gain, bool any_monotone,
                                                  std::int8_t sign, const GradStats& l,
                                                  const GradStats& r) {
  // Either side under min_child_weight rejects the prefix before any scoring.
  if (l.hess < c.min_child_weight || r.hess < c.min_child_weight) return std::nullopt;
  const auto clip = [&](double w) {
    if (c.max_delta_step > 0.0) w = std::clamp(w, -c.max_delta_step, c.max_delta_step);
    return w;
  };
  // Negated quadratic in w; at the unclipped weight w = -t/(h+lambda) it equals t²/(h+lambda).
  const auto term = [&](double t, double h, double w) { return -(2.0 * t * w + (h + c.lambda) * w * w); };
  const double pg = static_cast<double>(parent_gain);
  if (!any_monotone) {
    const auto side = [&](const GradStats& s) {
      if (s.hess <= 0.0) return 0.0;
      const double t = soft_threshold(s.grad, c.alpha);
      // Closed form of term at the unclipped weight, for example t = 4, h = 3, lambda = 1 gives
      // 16/4 = 4.
      if (c.max_delta_step == 0.0) return t * t / (s.hess + c.lambda);
      return term(t, s.hess, clip(-t / (s.hess + c.lambda)));
    };
    return CategoryScore{side(l) + side(r) - pg, 0.0, 0.0};
  }
  const auto weight = [&](const GradStats& s) {
    if (s.hess <= 0.0) return 0.0;
    // With monotone constraints the weight is clipped by max_delta_step first and then held inside
    // the node's bounds.
    const double w = clip(-soft_threshold(s.grad, c.alpha) / (s.hess + c.lambda));
    return std::min(std::max(w, bounds.lower), bounds.upper);
  };
  const double wl = weight(l);
  const double wr = weight(r);
  // The negated comparisons also reject a NaN weight on either side.
  if (sign > 0 && !(wl <= wr)) return std::nullopt;
  if (sign < 0 && !(wl >= wr)) return std::nullopt;
  const double gain = term(soft_threshold(l.grad, c.alpha), l.hess, wl) +
                      term(soft_threshold(r.grad, c.alpha), r.hess, wr) - pg;
  return CategoryScore{gain, wl, wr};
}

// Per-node inputs shared by the three searches; rng is set only in extra-trees mode and chooses
// both the random numeric path and the single scored category prefix.
struct Search {
  const data::GHistIndex& index;
  std::span<const GradStats> hist;
  const BuilderConfig& config;
  const SplitContext& ctx;
  const ScoringMode& scoring;
  bool any_monotone;
  std::optional<Rng>& rng;  // extra trees only

  // Built per feature so that each offer uses the node's sums, its bounds and that feature's
  // monotone sign.
  Candidate candidate(std::uint32_t f) const {
    return Candidate{config.constants, scoring, ctx.sums.grad, ctx.sums.hess,
                     ctx.bounds,       f,       config.monotone_sign(f)};
  }

  void every_threshold(BestSplit& best, std::uint32_t f, std::span<const GradStats> bins,
                       std::uint64_t first) const {
    const Candidate cand = candidate(f);
    walk_thresholds(bins, first, ctx.sums, index.dense,
                    [&](const Condition& cond, const GradStats& l, const GradStats& r, bool dl) {
                      cand.offer_numeric(best, cond, l.grad, l.hess, r.grad, r.hess, dl);
                    });
  }

  void random_numeric(BestSplit& best, std::uint32_t f, std::span<const GradStats> bins,
                      std::uint64_t first) const {
    // One bin leaves nothing to draw: its one threshold parts present from missing rows.
    if (bins.size() == 1) {
      every_threshold(best, f, bins, first);
      return;
    }
    // lo and hi are the first and last bins with positive hessian. Having none, or only one such
    // bin, means no threshold separates populated bins, so nothing is offered.
    const auto positive = [](const GradStats& s) { return s.hess > 0.0; };
    const auto lo_it = std::find_if(bins.begin(), bins.end(), positive);
    if (lo_it == bins.end()) return;
    const auto hi_it = std::find_if(bins.rbegin(), bins.rend(), positive);
    const std::size_t lo = static_cast<std::size_t>(lo_it - bins.begin());
    const std::size_t hi = bins.size() - 1 - static_cast<std::size_t>(hi_it - bins.rbegin());
    if (lo >= hi) return;
    // The threshold sits after bin k: bins 0..k go left and 'above' gathers the bins after k.
    const std::size_t k = lo + static_cast<std::size_t>(rng->below(hi - lo));
    GradStats left;
    for (std::size_t i = 0; i <= k; ++i) left += bins[i];
    GradStats above;
    for (std::size_t i = k + 1; i < bins.size(); ++i) above += bins[i];
    const GradStats& s = ctx.sums;
    const Candidate cand = candidate(f);
    const condition::Bin at{first + k};
    // Taking right as the node sums minus left sends rows found in no bin to the right, which
    // matches default_left = false.
    const GradStats right = s - left;
    cand.offer_numeric(best, at, left.grad, left.hess, right.grad, right.hess, false);
    const GradStats present = left + above;
    // Rows present in some bin sum to less than the node's totals only when rows are missing; only
    // then is the variant that sends the missing rows left offered, with left = sums − above.
    if (!index.dense && (present.grad != s.grad || present.hess != s.hess)) {
      const GradStats with_missing = s - above;
      cand.offer_numeric(best, at, with_missing.grad, with_missing.hess, above.grad, above.hess,
                         true);
    }
  }

  // Categories with positive hessian are sorted by grad/(hess+lambda), and each prefix of that
  // order is a candidate left set, so count categories give count−1 prefixes, for example 4 give
  // prefixes of 1, 2 and 3.
  void categories(BestSplit& best, std::uint32_t f, std::span<const GradStats> bins,
                  std::uint64_t first) const {
    const SplitConstants& c = config.constants;
    struct Entry {
      std::uint32_t code;
      GradStats stats;
      double key;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < bins.size(); ++i) {
      // The negated test also drops bins whose hessian is NaN.
      if (!(bins[i].hess > 0.0)) continue;
      const float cut = index.cuts.cut_values[first + i];
      entries.push_back({category_code(cut), bins[i], bins[i].grad / (bins[i].hess + c.lambda)});
    }
    // A single category can only be set against the missing rows, and only when there are any.
    const std::size_t count = entries.size();
    const bool single = bins.size() == 1;
    // With a single bin the one prefix is that category against the missing rows, so it needs an
    // entry whose stats differ from the node sums. Otherwise at least two categories are needed.
    if (single ? count == 0 || !differs(entries[0].stats, ctx.sums) : count < 2) return;
    const std::size_t sets = single ? 1 : count - 1;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // strong_order gives a total order even for NaN keys, and the stable sort keeps bin order
      // among equal keys.
      return std::strong_order(a.key, b.key) < 0;
    });
    TERVANE_CHECK(ctx.bounds.lower <= ctx.bounds.upper, "min > max, or either was NaN");
    std::optional<std::size_t> only;
    // In extra-trees mode only one drawn prefix length is scored.
    if (rng && !single) only = 1 + static_cast<std::size_t>(rng->below(count - 1));
    const Smoothed* smoothed = std::get_if<Smoothed>(&scoring);
    const std::int8_t sign = config.monotone_sign(f);
    GradStats left;
    for (std::size_t m = 1; m <= sets; ++m) {
      // Accumulating before the skip keeps left equal to the sum of the first m entries when the
      // one drawn prefix is reached.
      left += entries[m - 1].stats;
      if (only && m != *only) continue;
      const GradStats right = ctx.sums - left;
      std::optional<CategoryScore> scored;
      if (smoothed != nullptr) {
        const auto s = smoothed->score(c, sign, left.grad, left.hess, right.grad, right.hess,
                                       ctx.bounds.lower, ctx.bounds.upper);
        if (s) scored = CategoryScore{s->gain, s->left_weight, s->right_weight};
      } else {
        scored = plain_category_score(c, ctx.bounds, std::get<PlainScoring>(scoring).parent_gain,
                                      any_monotone, sign, left, right);
      }
      // A prefix must beat the current best by more than 1e-6 and stay finite as a float; the
      // negated comparison also rejects a NaN gain.
      if (!scored || !(scored->gain > best.gain + 1e-6) ||
          !std::isfinite(static_cast<float>(scored->gain))) {
        continue;
      }
      // The first m sorted codes go left; missing rows go right because default_left is false.
      std::vector<std::uint32_t> codes(m);
      for (std::size_t i = 0; i < m; ++i) codes[i] = entries[i].code;
      best.condition = condition::Categories{std::move(codes)};
      best.gain = scored->gain;
      best.left = left;
      best.right = right;
      best.left_weight = scored->left_weight;
      best.right_weight = scored->right_weight;
      best.feature = f;
      best.default_left = false;
      best.swap_child_bounds = false;
    }
  }
};

}  // namespace

void SplitSearch::evaluate_alternative(const data::GHistIndex& index,
                                       std::span<const GradStats> hist,
                                       std::span<const std::uint32_t> features,
                                       const SplitContext& ctx, BestSplit& best) const {
  const SplitConstants& c = config.constants;
  // One scoring mode serves the whole node: smoothing when path_smooth is positive, otherwise
  // plain scoring against the parent's gain within the node's bounds.
  const ScoringMode scoring =
      path_smooth > 0.0 ? ScoringMode{smoothed_node(c, path_smooth, ctx)}
                        : ScoringMode{PlainScoring{parent_gain(c, ctx.bounds, ctx.sums)}};
  std::optional<Rng> rng;
  if (const auto* extra = std::get_if<ExtraTreesMode>(&mode)) {
    rng.emplace(node_generator(extra->extra_seed, ctx.tree_seed, ctx.node_id));
  }
  // Any nonzero sign in the model, not just on the feature being searched, makes plain category
  // scoring compute and check child weights.
  const bool any_monotone =
      std::any_of(config.monotone.begin(), config.monotone.end(), [](std::int8_t s) { return s != 0; });
  const Search search{index, hist, config, ctx, scoring, any_monotone, rng};
  for (const std::uint32_t f : features) {
    // cut_ptrs[f] to cut_ptrs[f+1] is feature f's bin range in the histogram; offers_split skips a
    // range too short to split.
    const std::uint32_t lo = index.cuts.cut_ptrs[f];
    const std::uint32_t hi = index.cuts.cut_ptrs[f + 1];
    if (!offers_split(hi - lo, index.dense)) continue;
    const std::span<const GradStats> bins = hist.subspan(lo, hi - lo);
    // Categorical features take the category search in both modes; only numeric features switch to
    // one random threshold when rng is set.
    if (index.cuts.is_categorical(f)) {
      search.categories(best, f, bins, lo);
    } else if (rng) {
      search.random_numeric(best, f, bins, lo);
    } else {
      search.every_threshold(best, f, bins, lo);
    }
  }
}

}  // namespace tervane::tree::builder::hist_tree
