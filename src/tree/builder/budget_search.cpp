#include "tree/builder/budget_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "panic.h"

namespace tervane::tree::builder::budget {
namespace {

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

std::span<const FoldStats> feature_slice(const data::GHistIndex& index,
                                         std::span<const FoldStats> hist, std::uint32_t feature,
                                         std::uint64_t& lo) {
  const auto& ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(feature < index.n_features && static_cast<std::size_t>(feature) + 1 < ptrs.size(),
                "feature past the index's features");
  TERVANE_CHECK(hist.size() == index.total_bins(), "node histogram of the wrong length");
  lo = ptrs[feature];
  const std::uint64_t hi = ptrs[feature + 1];
  TERVANE_CHECK(lo <= hi && hi <= hist.size(), "feature bin range outside the histogram");
  return hist.subspan(lo, hi - lo);
}

template <class Code>
bool fill_column(std::span<const Code> column, std::uint32_t lo,
                 std::span<const std::uint32_t> rows, std::span<const GradPair> gradients,
                 std::span<FoldStats> slice) {
  const std::size_t n = std::min(column.size(), gradients.size());
  const std::size_t width = slice.size();
  bool ok = true;
  for (const std::uint32_t r : rows) {
    if (r >= n) [[unlikely]] {
      ok = false;
      continue;
    }
    const std::uint32_t i = static_cast<std::uint32_t>(column[r]) - lo;
    if (i >= width) [[unlikely]] {
      ok = false;
      continue;
    }
    slice[i].add(r % kFolds, gradients[r]);
  }
  return ok;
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
  const std::uint64_t nl = left.rows(), nr = right.rows();
  if (nl == 0 || nr == 0) return std::nullopt;
  const double gl = left.sum_grad(), hl = left.sum_hess();
  const double gr = right.sum_grad(), hr = right.sum_hess();
  const double gain = plain_gain(gl, hl, gr, hr, ctx.score);
  if (!(gain > 0.0)) return std::nullopt;
  if (!(best < (categorical ? kPruneCategorical : kPruneNumeric) * gain)) return std::nullopt;
  if (!NodeCtx::representable(ctx.settings, gl, hl, gr, hr, gain)) return std::nullopt;

  SplitScore s;
  std::array<double, kFolds> train{}, test{};
  std::size_t usable = 0;
  for (std::size_t k = 0; k < kFolds; ++k) {
    const std::uint32_t cl = left.count[k], cr = right.count[k];
    if (cl == 0 || cr == 0 || nl == cl || nr == cr) continue;
    ++usable;
    const double gl_out = gl - left.grad[k];
    const double hl_out = (hl - left.hess[k]) + kEps;
    const double gr_out = gr - right.grad[k];
    const double hr_out = (hr - right.hess[k]) + kEps;
    const double ul = -gl_out / hl_out;
    const double ur = -gr_out / hr_out;
    s.left_weights[k] = ul;
    s.right_weights[k] = ur;
    test[k] = (((left.grad[k] * ul + (0.5 * (ul * ul)) * (left.hess[k] + kEps)) +
                right.grad[k] * ur) +
               (0.5 * (ur * ur)) * (right.hess[k] + kEps)) /
              static_cast<double>(static_cast<std::uint64_t>(cl) + cr);
    train[k] = (0.5 * ((((2.0 * gr_out) * ur + (ur * ur) * hr_out) + (2.0 * gl_out) * ul) +
                       (ul * ul) * hl_out)) /
               static_cast<double>(nl + nr - cl - cr);
  }
  if (usable != kFolds && !ctx.is_root) return std::nullopt;

  const double base = (-0.5 * ctx.score) / static_cast<double>(ctx.n_rows);
  double train_sum = 0.0, test_sum = 0.0;
  for (std::size_t k = 0; k < kFolds; ++k) {
    train_sum += train[k];
    test_sum += test[k];
  }
  const double generalization = (base - train_sum / 5.0) / (base - test_sum / 5.0);
  if (std::isnan(generalization)) return std::nullopt;

  const double rho = (stability(s.left_weights) + stability(s.right_weights)) / 2.0;
  if (!ctx.is_root &&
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
  s.gain = gain;
  s.generalization = generalization;
  return s;
}

void offer(std::optional<Candidate>& best, const SplitScore& split, const ScanPosition& at,
           const FoldStats& left, const FoldStats& right, bool missing_left) {
  if (best && !(split.score > best->score)) return;
  Candidate& c = best ? *best : best.emplace();
  c.left_bins.clear();
  if (at.categorical) {
    for (std::size_t i = 0; i <= at.p; ++i) c.left_bins.push_back(at.lo + at.order[i]);
    c.split_bin = at.lo + at.order[at.p];
  } else {
    c.split_bin = at.lo + at.p;
  }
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
                         const NodeCtx& ctx, std::uint32_t feature)
    : ctx_(ctx), feature_(feature) {
  bins_ = feature_slice(index, hist, feature, lo_);
  categorical_ = index.cuts.is_categorical(feature);
  // Empty bins hold exact zeros (never -0.0), so leaving them out changes no sum.
  for (const FoldStats& b : bins_) {
    if (b.rows() != 0) total_ += b;
  }
  missing_ = ctx.totals - total_;
  if (!categorical_) return;

  std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    const FoldStats& b = bins_[i];
    if (b.rows() == 0) continue;
    keyed.emplace_back(total_order_key(b.sum_grad() / (b.sum_hess() + kEps)),
                       static_cast<std::uint32_t>(i));
  }
  std::sort(keyed.begin(), keyed.end());
  order_.reserve(keyed.size());
  for (const auto& [key, bin] : keyed) order_.push_back(bin);
}

std::optional<Candidate> FeatureScan::best(Judge judge) const {
  switch (judge) {
    case Judge::Folds:
      return categorical_ ? scan<true, Judge::Folds>() : scan<false, Judge::Folds>();
    case Judge::Plain:
      return categorical_ ? scan<true, Judge::Plain>() : scan<false, Judge::Plain>();
  }
  return std::nullopt;
}

template <bool kCategorical, FeatureScan::Judge kJudge>
std::optional<Candidate> FeatureScan::scan() const {
  std::optional<Candidate> best;
  const bool has_missing = missing_.rows() != 0;
  const std::size_t len = kCategorical ? order_.size() : bins_.size();
  ScanPosition at{feature_, lo_, kCategorical,
                  kCategorical ? std::span<const std::uint32_t>(order_)
                               : std::span<const std::uint32_t>(),
                  0};
  const auto propose = [&](const FoldStats& l, const FoldStats& r, bool missing_left) {
    std::optional<SplitScore> s;
    if constexpr (kJudge == Judge::Folds) {
      s = feature_split(best ? best->score : kNegInf, ctx_, kCategorical, l, r);
    } else {
      s = plain_split(ctx_, l, r);
    }
    if (s) offer(best, *s, at, l, r, missing_left);
  };

  FoldStats prefix;
  for (std::size_t p = 0; p < len; ++p) {
    const FoldStats& bin = bins_[kCategorical ? order_[p] : p];
    // An empty numeric bin repeats the previous threshold.
    if (!kCategorical && bin.rows() == 0) continue;
    prefix += bin;
    const FoldStats rest = total_ - prefix;
    const bool last = p + 1 == len;
    at.p = p;
    if (has_missing || !last) propose(prefix, rest + missing_, false);
    if (has_missing && !last) propose(prefix + missing_, rest, true);
  }
  return best;
}

std::optional<Candidate> find_split(const data::GHistIndex& index, std::span<const FoldStats> hist,
                                    const NodeCtx& ctx, std::uint32_t feature) {
  const FeatureScan scan(index, hist, ctx, feature);
  std::optional<Candidate> best = scan.best(FeatureScan::Judge::Folds);
  if (!best && ctx.is_root && ctx.n_rows < 9) best = scan.best(FeatureScan::Judge::Plain);
  return best;
}

void build_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const GradPair> gradients, std::uint32_t feature,
                     std::span<FoldStats> slice) {
  TERVANE_CHECK(index.column_bins.layout == data::ColumnLayout::Dense,
                "per-feature histograms need complete feature-major columns");
  const auto& ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(feature < index.n_features && static_cast<std::size_t>(feature) + 1 < ptrs.size(),
                "feature past the index's features");
  const std::uint32_t lo = ptrs[feature];
  TERVANE_CHECK(lo <= ptrs[feature + 1] && slice.size() == ptrs[feature + 1] - lo,
                "histogram slice does not match the feature's bins");
  const unsigned __int128 end =
      (static_cast<unsigned __int128>(feature) + 1) * static_cast<unsigned __int128>(index.n_rows);
  TERVANE_CHECK(end <= index.column_bins.codes.size(), "feature-major column outside the copy");
  const std::size_t first = static_cast<std::size_t>(feature) * index.n_rows;
  bool ok = false;
  switch (index.column_bins.codes.width()) {
    case data::BinWidth::U16:
      ok = fill_column(index.column_bins.codes.u16().subspan(first, index.n_rows), lo, rows,
                       gradients, slice);
      break;
    case data::BinWidth::U32:
      ok = fill_column(index.column_bins.codes.u32().subspan(first, index.n_rows), lo, rows,
                       gradients, slice);
      break;
  }
  TERVANE_CHECK(ok, "row id or bin code outside the feature's column or bins");
}

std::vector<RowDecrement> update_decrement(std::span<const std::uint32_t> rows,
                                           const DecrementFn& decrement, float leaf_value) {
  std::vector<RowDecrement> out;
  out.reserve(rows.size());
  for (const std::uint32_t r : rows) out.push_back({r, decrement(r, leaf_value)});
  return out;
}

}  // namespace tervane::tree::builder::budget
