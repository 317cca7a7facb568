#include "tree/builder/budget_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "panic.h"

namespace tervane::tree::builder::budget {
namespace {

typedef double V2d __attribute__((vector_size(16)));

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// The largest factor the adjusted score can put on a gain: 1.12^0.3 and 1.05^0.1, rounded up.
constexpr double kPruneCategorical = 1.0346;
constexpr double kPruneNumeric = 1.0049;
// Mean absolute fold weights at or below this (2^-23) count as perfectly stable.
constexpr double kStableWeight = 1.1920928955078125e-7;

double clamp_to(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// 1 / (sd / (mean |w| + 1e-6) + 1) in [0.5, 1]: how much the side's weight moves with the fold
// left out.
double stability(const std::array<double, kFolds>& w) {
  double abs_sum = 0.0;
  for (const double v : w) abs_sum += std::abs(v);
  const double a = abs_sum / 5.0;
  if (a <= kStableWeight) return 1.0;
  double sum = 0.0;
  for (const double v : w) sum += v;
  const double mean = sum / 5.0;
  double sq = 0.0;
  for (const double v : w) sq += (v - mean) * (v - mean);
  const double sd = std::sqrt(sq / 5.0);
  return clamp_to(1.0 / (sd / (a + 1e-6) + 1.0), 0.5, 1.0);
}

double rms(const std::array<double, kFolds>& w) {
  double sq = 0.0;
  for (const double v : w) sq += v * v;
  return std::sqrt(sq / 5.0);
}

// Plain gain of a split with sides (gl, hl) and (gr, hr) at a node of score `score`.
double plain_gain(double gl, double hl, double gr, double hr, double score) {
  const double wl = newton_weight(gl, hl);
  const double wr = newton_weight(gr, hr);
  return (-side_term(gr, hr, wr) - side_term(gl, hl, wl)) - score;
}

// The small-root test: both sides with rows and a positive hessian sum, a positive plain gain
// and representable values; the weights stand for every fold.
std::optional<SplitScore> plain_split(const NodeCtx& ctx, const FoldStats& l, const FoldStats& r) {
  const double gl = l.sum_grad(), hl = l.sum_hess();
  const double gr = r.sum_grad(), hr = r.sum_hess();
  if (!(hr > 0.0 && hl > 0.0 && l.rows() != 0 && r.rows() != 0)) return std::nullopt;
  const double gain = plain_gain(gl, hl, gr, hr, ctx.score);
  if (!(gain > 0.0)) return std::nullopt;
  if (!NodeCtx::representable(ctx.settings, gl, hl, gr, hr, gain)) return std::nullopt;
  SplitScore s;
  s.score = gain;
  s.gain = gain;
  s.generalization = 1.0;
  s.left_weights.fill(newton_weight(gl, hl));
  s.right_weights.fill(newton_weight(gr, hr));
  return s;
}

// A feature's slice of a node histogram and its first global bin.
struct FeatureSlice {
  std::span<const FoldStats> bins;
  std::uint64_t lo;
};

FeatureSlice feature_slice(const data::GHistIndex& index, std::span<const FoldStats> hist,
                           std::uint32_t feature) {
  const auto& ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(feature < index.n_features && static_cast<std::size_t>(feature) + 1 < ptrs.size(),
                "feature past the index's features");
  TERVANE_CHECK(hist.size() == index.total_bins(), "node histogram of the wrong length");
  const std::uint64_t lo = ptrs[feature], hi = ptrs[feature + 1];
  TERVANE_CHECK(lo <= hi && hi <= hist.size(), "feature bin range outside the histogram");
  return {hist.subspan(lo, hi - lo), lo};
}

// The sums of a split's sides and its plain gain, as feature_split forms them.
struct SideSums {
  double gl, hl, gr, hr, gain;
  std::uint64_t nl, nr;
};

// feature_split from the pruning on, for a split whose sums are known and whose gain is > 0.
std::optional<SplitScore> judge(double best, const NodeCtx& ctx, bool categorical,
                                const FoldStats& left, const FoldStats& right, const SideSums& t) {
  const double gl = t.gl, hl = t.hl, gr = t.gr, hr = t.hr, gain = t.gain;
  const std::uint64_t nl = t.nl, nr = t.nr;
  if (!(best < (categorical ? kPruneCategorical : kPruneNumeric) * gain)) return std::nullopt;
  if (!NodeCtx::representable(ctx.settings, gl, hl, gr, hr, gain)) return std::nullopt;

  // Fold k is usable when both sides have rows in it and outside it.
  std::array<bool, kFolds> usable{};
  std::size_t n_usable = 0;
  for (std::size_t k = 0; k < kFolds; ++k) {
    const std::uint32_t cl = left.count[k], cr = right.count[k];
    usable[k] = cl != 0 && cr != 0 && nl != cl && nr != cr;
    n_usable += usable[k];
  }
  if (n_usable != kFolds && !ctx.is_root) return std::nullopt;

  // Left and right side in the two lanes of a pair, the in-fold and held-out losses in the
  // two lanes of another: lane by lane the same operations as one side at a time.
  SplitScore s;
  V2d losses[kFolds];  // {in-fold, held-out} loss per row of each fold
  const V2d g_all = {gl, gr}, h_all = {hl, hr};
  for (std::size_t k = 0; k < kFolds; ++k) {
    losses[k] = V2d{0.0, 0.0};
    if (!usable[k]) continue;
    const std::uint32_t cl = left.count[k], cr = right.count[k];
    const V2d g_in = {left.grad[k], right.grad[k]};
    const V2d h_in = {left.hess[k], right.hess[k]};
    const V2d g_out = g_all - g_in;
    const V2d h_out = (h_all - h_in) + kEps;
    const V2d u = -g_out / h_out;
    s.left_weights[k] = u[0];
    s.right_weights[k] = u[1];
    const V2d held_g = g_in * u, held_h = (0.5 * (u * u)) * (h_in + kEps);
    const V2d fit_g = (2.0 * g_out) * u, fit_h = (u * u) * h_out;
    const double held = ((held_g[0] + held_h[0]) + held_g[1]) + held_h[1];
    const double fit = 0.5 * (((fit_g[1] + fit_h[1]) + fit_g[0]) + fit_h[0]);
    losses[k] = V2d{fit, held} / V2d{static_cast<double>(nl + nr - cl - cr),
                                     static_cast<double>(static_cast<std::uint64_t>(cl) + cr)};
  }

  const double base = (-0.5 * ctx.score) / static_cast<double>(ctx.n_rows);
  V2d sums = {0.0, 0.0};
  for (std::size_t k = 0; k < kFolds; ++k) sums += losses[k];
  const double generalization = (base - sums[0] / 5.0) / (base - sums[1] / 5.0);
  if (std::isnan(generalization)) return std::nullopt;
  // Every floor lies in [lowest, 1]: only a ratio between needs the stability to decide.
  if (!ctx.is_root && generalization < (categorical ? 0.984 : 0.98)) return std::nullopt;

  const double rho = (stability(s.left_weights) + stability(s.right_weights)) / 2.0;
  if (!ctx.is_root && generalization < 1.0 &&
      generalization < generalization_floor(categorical, ctx.depth, ctx.n_rows, rho)) {
    return std::nullopt;
  }

  if (categorical) {
    const double f = clamp_to(0.99 + 0.004 * (1.0 - rho), 0.984, 1.0);
    s.score = ((gain * (0.25 * rho + 0.75)) * std::pow(clamp_to(generalization, f, 1.12), 0.3)) /
              (1.0 + 0.02 * (rms(s.left_weights) + rms(s.right_weights)));
  } else {
    s.score = (gain * (0.08 * rho + 0.92)) * std::pow(clamp_to(generalization, 1.0, 1.05), 0.1);
  }
  if (std::isnan(s.score)) return std::nullopt;
  s.gain = gain;
  s.generalization = generalization;
  return s;
}

}  // namespace

float leaf_value(const GrowSettings& settings, double g, double h) noexcept {
  double w = newton_weight(g, h);
  const double limit = settings.max_delta_step;
  if (limit > 0.0) {
    if (w > limit) {
      w = limit;
    } else if (w < -limit) {
      w = -limit;
    }
  }
  return settings.learning_rate * static_cast<float>(w);
}

bool NodeCtx::representable(const GrowSettings& settings, double gl, double hl, double gr,
                            double hr, double gain) noexcept {
  if (!std::isfinite(static_cast<float>(gain))) return false;
  return std::isfinite(static_cast<float>(hl)) && std::isfinite(leaf_value(settings, gl, hl)) &&
         std::isfinite(static_cast<float>(hr)) && std::isfinite(leaf_value(settings, gr, hr));
}

double generalization_floor(bool categorical, std::uint64_t depth, std::uint64_t n_rows,
                            double stability) {
  const double c = 0.5 + (0.5 * static_cast<double>(std::min<std::uint64_t>(depth, 3))) / 3.0;
  const double small =
      std::max(0.0, 1.0 - static_cast<double>(std::min<std::uint64_t>(n_rows, 2048)) / 2048.0);
  const double e = (c * (categorical ? 0.006 : 0.01)) * small;
  const double base = categorical ? 0.99 + 0.004 * (1.0 - stability) : 1.0;
  const double x = base - clamp_to(stability, 0.5, 1.0) * e;
  return clamp_to(x, categorical ? 0.984 : 0.98, 1.0);
}

std::optional<SplitScore> feature_split(double best, const NodeCtx& ctx, bool categorical,
                                        const FoldStats& left, const FoldStats& right) {
  SideSums t;
  t.nl = left.rows();
  t.nr = right.rows();
  if (t.nl == 0 || t.nr == 0) return std::nullopt;
  t.gl = left.sum_grad();
  t.hl = left.sum_hess();
  t.gr = right.sum_grad();
  t.hr = right.sum_hess();
  t.gain = plain_gain(t.gl, t.hl, t.gr, t.hr, ctx.score);
  if (!(t.gain > 0.0)) return std::nullopt;
  return judge(best, ctx, categorical, left, right, t);
}

void offer(std::optional<Candidate>& best, const SplitScore& split, const ScanPosition& at,
           const FoldStats& left, const FoldStats& right, bool missing_left) {
  if (best && !(split.score > best->score)) return;
  Candidate& c = best ? *best : best.emplace();
  c.left_bins.clear();
  if (at.categorical) {
    for (std::size_t i = 0; i <= at.p; ++i) c.left_bins.push_back(at.lo + at.order[i]);
  }
  c.split_bin = at.lo + at.order[at.p];
  c.score = split.score;
  c.gain = split.gain;
  c.generalization = split.generalization;
  c.left_weights = split.left_weights;
  c.right_weights = split.right_weights;
  c.left = left;
  c.right = right;
  c.feature = at.feature;
  c.missing_left = missing_left;
}

FeatureScan::FeatureScan(const data::GHistIndex& index, std::span<const FoldStats> hist,
                         const NodeCtx& ctx, std::uint32_t feature,
                         std::optional<std::span<const std::uint32_t>> filled)
    : ctx_(ctx), feature_(feature) {
  const FeatureSlice slice = feature_slice(index, hist, feature);
  bins_ = slice.bins;
  lo_ = slice.lo;
  categorical_ = index.cuts.is_categorical(feature);
  if (filled) {
    order_.assign(filled->begin(), filled->end());
    TERVANE_CHECK(order_.empty() || order_.back() < bins_.size(),
                  "filled bin past the feature's bins");
  } else {
    for (std::size_t i = 0; i < bins_.size(); ++i) {
      if (bins_[i].rows() != 0) order_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // Empty bins hold exact zeros (never -0.0), so leaving them out changes no sum.
  for (const std::uint32_t i : order_) total_ += bins_[i];
  missing_ = ctx.totals - total_;
  has_missing_ = missing_.rows() != 0;
  if (!categorical_ || order_.size() < 2) return;

  std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
  keyed.reserve(order_.size());
  for (const std::uint32_t i : order_) {
    const FoldStats& b = bins_[i];
    keyed.emplace_back(total_order_key(b.sum_grad() / (b.sum_hess() + kEps)), i);
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t p = 0; p < keyed.size(); ++p) order_[p] = keyed[p].second;
}

std::pair<FoldStats, FoldStats> FeatureScan::sides(const FoldStats& prefix, int variant) const {
  const FoldStats rest = total_ - prefix;
  if (variant == 0) return {prefix, rest + missing_};
  return {prefix + missing_, rest};
}

Candidate FeatureScan::candidate(const SplitScore& s, std::size_t p, int variant,
                                 const FoldStats& prefix) const {
  std::optional<Candidate> out;
  const auto [left, right] = sides(prefix, variant);
  offer(out, s, ScanPosition{feature_, lo_, categorical_, order_, p}, left, right, variant == 1);
  return std::move(*out);
}

std::optional<Candidate> FeatureScan::best(Judge judge, double beat) const {
  switch (judge) {
    case Judge::Folds: return best_by_folds(beat);
    case Judge::Plain: return best_plain();
  }
  return std::nullopt;
}

// Every proposal's plain gain comes first, from {g, h} lane pairs (lane by lane the same adds
// as the FoldStats sides). A proposal is then judged in full only if it could beat the best so
// far: its score is below the largest adjustment times its gain, so proposals are judged by
// descending gain and the rest dropped once that bound reaches the best score. The winner is
// the one judging in scan order finds: the first proposal with the highest score.
std::optional<Candidate> FeatureScan::best_by_folds(double beat) const {
  struct Proposal {
    double gain;
    std::uint32_t seq;  // 2 * position + variant: the scan order
    std::uint32_t id;   // its sums in `sums`, its prefix in `prefixes` by slot
  };
  struct Sums {
    SideSums sides;
    std::uint32_t slot;
  };
  struct Prefix {
    V2d sums[kFolds];  // {g, h} per fold
    std::uint32_t rows[kFolds];
  };
  // Kept per thread: a search runs for every feature of every node.
  thread_local std::vector<Proposal> proposals;
  thread_local std::vector<Sums> sums;
  thread_local std::vector<Prefix> prefixes;
  proposals.clear();
  sums.clear();
  prefixes.clear();

  V2d total[kFolds], missing[kFolds];
  std::uint32_t total_rows[kFolds], missing_rows[kFolds];
  for (std::size_t k = 0; k < kFolds; ++k) {
    total[k] = V2d{total_.grad[k], total_.hess[k]};
    missing[k] = V2d{missing_.grad[k], missing_.hess[k]};
    total_rows[k] = total_.count[k];
    missing_rows[k] = missing_.count[k];
  }
  // Fold sums of a side of variant 0 (prefix | rest + missing) or 1 (prefix + missing | rest).
  const auto side_sums = [&](const Prefix& x, int variant, bool left) {
    V2d acc = {0.0, 0.0};
    for (std::size_t k = 0; k < kFolds; ++k) {
      V2d v;
      if (left) {
        v = variant == 0 ? x.sums[k] : x.sums[k] + missing[k];
      } else {
        v = variant == 0 ? (total[k] - x.sums[k]) + missing[k] : total[k] - x.sums[k];
      }
      acc = k == 0 ? v : acc + v;
    }
    return acc;
  };

  Prefix cur = {};
  const std::size_t len = order_.size();
  for (std::size_t p = 0; p < len; ++p) {
    const FoldStats& bin = bins_[order_[p]];
    for (std::size_t k = 0; k < kFolds; ++k) {
      cur.sums[k] += V2d{bin.grad[k], bin.hess[k]};
      cur.rows[k] += bin.count[k];
    }
    const bool last = p + 1 == len;
    const int variants = has_missing_ ? (last ? 1 : 2) : (last ? 0 : 1);
    bool snapped = false;
    for (int variant = 0; variant < variants; ++variant) {
      std::uint64_t nl = 0, nr = 0;
      bool every_fold = true;
      for (std::size_t k = 0; k < kFolds; ++k) {
        const std::uint32_t cl = variant == 0 ? cur.rows[k] : cur.rows[k] + missing_rows[k];
        const std::uint32_t cr = variant == 0 ? total_rows[k] - cur.rows[k] + missing_rows[k]
                                              : total_rows[k] - cur.rows[k];
        nl += cl;
        nr += cr;
        every_fold = every_fold && cl != 0 && cr != 0;
      }
      if (nl == 0 || nr == 0) continue;
      // Below the root a side without rows in some fold leaves that fold unusable.
      if (!every_fold && !ctx_.is_root) continue;
      const V2d l = side_sums(cur, variant, true), r = side_sums(cur, variant, false);
      const double gain = plain_gain(l[0], l[1], r[0], r[1], ctx_.score);
      if (!(gain > 0.0)) continue;
      if (!snapped) {
        prefixes.push_back(cur);
        snapped = true;
      }
      const auto seq = static_cast<std::uint32_t>(2 * p + static_cast<std::size_t>(variant));
      proposals.push_back({gain, seq, static_cast<std::uint32_t>(sums.size())});
      sums.push_back({{l[0], l[1], r[0], r[1], gain, nl, nr},
                      static_cast<std::uint32_t>(prefixes.size() - 1)});
    }
  }
  const auto stats_of = [](const Prefix& x) {
    FoldStats out;
    for (std::size_t k = 0; k < kFolds; ++k) {
      out.grad[k] = x.sums[k][0];
      out.hess[k] = x.sums[k][1];
      out.count[k] = x.rows[k];
    }
    return out;
  };

  // Max-heap by gain; equal gains in scan order.
  const auto below = [](const Proposal& a, const Proposal& b) {
    return a.gain < b.gain || (a.gain == b.gain && a.seq > b.seq);
  };
  std::make_heap(proposals.begin(), proposals.end(), below);
  const double factor = categorical_ ? kPruneCategorical : kPruneNumeric;
  std::optional<SplitScore> best;
  std::uint32_t best_seq = 0, best_slot = 0;
  for (auto end = proposals.end(); end != proposals.begin(); --end) {
    std::pop_heap(proposals.begin(), end, below);
    const Proposal& next = *(end - 1);
    const double bar = best ? std::max(best->score, beat) : beat;
    if (!(bar < factor * next.gain)) break;
    const Sums& known = sums[next.id];
    const int variant = static_cast<int>(next.seq % 2);
    const auto [left, right] = sides(stats_of(prefixes[known.slot]), variant);
    std::optional<SplitScore> s = judge(bar, ctx_, categorical_, left, right, known.sides);
    if (!s || !(s->score > beat)) continue;
    if (!best || s->score > best->score || (s->score == best->score && next.seq < best_seq)) {
      best = s;
      best_seq = next.seq;
      best_slot = known.slot;
    }
  }
  if (!best) return std::nullopt;
  return candidate(*best, best_seq / 2, static_cast<int>(best_seq % 2),
                   stats_of(prefixes[best_slot]));
}

std::optional<Candidate> FeatureScan::best_plain() const {
  std::optional<Candidate> best;
  FoldStats prefix;
  const std::size_t len = order_.size();
  for (std::size_t p = 0; p < len; ++p) {
    prefix += bins_[order_[p]];
    const bool last = p + 1 == len;
    for (int variant = 0; variant < 2; ++variant) {
      if (variant == 0 ? !(has_missing_ || !last) : !(has_missing_ && !last)) continue;
      const auto [left, right] = sides(prefix, variant);
      if (const auto s = plain_split(ctx_, left, right)) {
        offer(best, *s, ScanPosition{feature_, lo_, categorical_, order_, p}, left, right,
              variant == 1);
      }
    }
  }
  return best;
}

std::optional<Candidate> find_split(const data::GHistIndex& index, std::span<const FoldStats> hist,
                                    const NodeCtx& ctx, std::uint32_t feature,
                                    std::optional<std::span<const std::uint32_t>> filled,
                                    double beat) {
  const FeatureScan scan(index, hist, ctx, feature, filled);
  const bool small_root = ctx.is_root && ctx.n_rows < 9;
  std::optional<Candidate> best =
      scan.best(FeatureScan::Judge::Folds, small_root ? kNegInf : beat);
  if (!best && small_root) best = scan.best(FeatureScan::Judge::Plain);
  return best;
}

std::vector<RowDecrement> update_decrement(std::span<const std::uint32_t> rows,
                                           const DecrementFn& decrement, float leaf_value) {
  std::vector<RowDecrement> out;
  out.reserve(rows.size());
  for (const std::uint32_t r : rows) out.push_back({r, decrement(r, leaf_value)});
  return out;
}

}  // namespace tervane::tree::builder::budget
