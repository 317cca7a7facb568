/*
 * Scores one numeric split candidate, either plainly through SplitScorer or with path smoothing,
 * and passes the result to the shared keep-best rule. With smoothing, each side's row count is
 * estimated from its hessian sum. Its raw weight is blended with the parent output in proportion
 * to that count against path_smooth, clamped into the monotone bounds and scored in double
 * precision. The node's own score is then subtracted. The smoothed gain and weights are rounded to
 * f32 to fill the float fields of ScoredSplit.
 */
#include "tree/builder/smoothed.h"

#include <cmath>

#include "panic.h"

namespace tervane::tree::builder {
namespace {

// Clamp that refuses an inverted or NaN interval; a NaN value passes through.
double clamp_checked(double x, double lo, double hi) {
  TERVANE_CHECK(lo <= hi, "min > max, or either was NaN");
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// Weighted mean of the raw weight and the parent output with weights n and s; e.g. n = 30, s = 10
// gives 0.75 * raw + 0.25 * parent, so a small side is pulled harder towards its parent.
double smooth(const SplitConstants& c, double g, double h, double n, double s, double parent) {
  const double raw = raw_weight(c, g, h);
  return raw * n / (n + s) + parent * s / (n + s);
}

// Negated (h + lambda) * w^2 + 2 * soft(g) * w, kept in double with the unrounded weight, unlike
// child_term, which takes an f32 weight and the raw gradient plus an alpha * |w| term.
double side_score(const SplitConstants& c, double g, double h, double w) {
  return -(w * ((h + c.lambda) * w) + w * (2.0 * soft_threshold(g, c.alpha)));
}

}  // namespace

std::optional<SmoothedScore> Smoothed::score(const SplitConstants& c, std::int8_t monotone,
                                             double gl, double hl, double gr, double hr,
                                             double lower, double upper) const {
  const double mcw = c.min_child_weight;
  if (!(hr >= mcw && hl > 0.0 && hr > 0.0 && hl >= mcw)) return std::nullopt;
  // Rows on the left are estimated as hl times rows per hessian unit, rounded, e.g. hl = 12.4 and
  // rows_per_hess = 2 give 25. The clamp keeps the estimate within [0, row_count] and panics when
  // row_count is negative.
  const double n_left = clamp_checked(std::round(hl * rows_per_hess), 0.0, row_count);
  // The right side takes the remainder, so the two estimates always sum to row_count.
  const double n_right = row_count - n_left;
  const double wl =
      clamp_checked(smooth(c, gl, hl, n_left, path_smooth, parent_output), lower, upper);
  const double wr =
      clamp_checked(smooth(c, gr, hr, n_right, path_smooth, parent_output), lower, upper);
  // The negated comparisons also reject NaN weights, which clamp_checked lets through.
  if (monotone > 0 && !(wl <= wr)) return std::nullopt;
  if (monotone < 0 && !(wl >= wr)) return std::nullopt;
  const double gain = (side_score(c, gl, hl, wl) + side_score(c, gr, hr, wr)) - node_score;
  return SmoothedScore{gain, wl, wr};
}

bool Candidate::offer_numeric(BestSplit& best, Condition cond, double gl, double hl, double gr,
                              double hr, bool default_left) const {
  std::optional<ScoredSplit> scored;
  // Plain mode scores with the node's parent gain, the same path the unsmoothed builders use.
  if (const auto* plain = std::get_if<PlainScoring>(&mode)) {
    const SplitScorer scorer{constants, bounds, plain->parent_gain, monotone};
    scored = scorer.loss_chg(gl, hl, gr, hr);
  } else {
    const auto s = std::get<Smoothed>(mode).score(constants, monotone, gl, hl, gr, hr,
                                                  bounds.lower, bounds.upper);
    if (s) {
      // Each field is rounded to f32 separately; round_to_f32 keeps the compiler from folding the
      // narrowing away.
      scored = ScoredSplit{round_to_f32(s->gain), round_to_f32(s->left_weight),
                           round_to_f32(s->right_weight)};
    }
  }
  if (!scored) return false;
  return offer_numeric_split(best, std::move(cond), *scored, GradStats(gl, hl), GradStats(gr, hr),
                             feature, default_left);
}

}  // namespace tervane::tree::builder
