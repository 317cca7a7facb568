#pragma once
// Split scoring shared by every tree builder: child weights under L1/L2 regularisation, the
// step limit and monotone bounds; the second-order gain of a split; the best-split record and
// the keep-best rule (higher gain wins, ties go to the lower feature index).
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "tree/grad_stats.h"

namespace tervane::tree {

// A node's leaf-weight interval under monotone constraints.
struct Bounds {
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();

  bool is_unbounded() const noexcept {
    return lower == -std::numeric_limits<double>::infinity() &&
           upper == std::numeric_limits<double>::infinity();
  }
};

// The four split-scoring constants, each a parameter rounded to f32 precision.
struct SplitConstants {
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no limit
  double min_child_weight = 1.0;
};

// x rounded to f32. The empty asm keeps GCC 12's basic-block vectorizer from folding a pair
// of double -> float -> double round trips into plain copies (it does so at -O2); use it
// where an f32-rounded value is widened again in straight-line code.
inline float round_to_f32(double x) noexcept {
  float f = static_cast<float>(x);
  asm("" : "+g"(f));
  return f;
}

// Soft threshold of a gradient sum by alpha.
inline double soft_threshold(double g, double alpha) noexcept {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

// Unrounded leaf weight: soft threshold, L2, step limit. The categorical sweep orders
// categories by the same operations, four lanes at a time (fill_ranks): change both together.
inline double raw_weight(const SplitConstants& c, double g, double h) noexcept {
  double w = -soft_threshold(g, c.alpha) / (h + c.lambda);
  if (c.max_delta_step != 0.0 && std::abs(w) > c.max_delta_step) {
    w = std::copysign(c.max_delta_step, w);
  }
  return w;
}

// Child weight: raw weight rounded to f32, then moved into the bounds.
inline float child_weight(const SplitConstants& c, const Bounds& b, double g, double h) noexcept {
  float w = static_cast<float>(raw_weight(c, g, h));
  const float lo = static_cast<float>(b.lower);
  const float hi = static_cast<float>(b.upper);
  if (w < lo) {
    w = lo;
  } else if (w > hi) {
    w = hi;
  }
  return w;
}

// Child term 2*alpha*|w| + (2*G*w + (H + lambda)*w*w), with |w| and w*w formed in f32 and the
// raw gradient sum; -term is the side's loss reduction.
inline float child_term(const SplitConstants& c, double g, double h, float w) noexcept {
  const double abs_w = static_cast<double>(std::abs(w));
  const double w2 = static_cast<double>(w * w);
  const double wd = static_cast<double>(w);
  return static_cast<float>((2.0 * c.alpha) * abs_w + ((2.0 * g) * wd + (h + c.lambda) * w2));
}

// The node's own term, subtracted from every split gain: -term at the node's weight when its
// hessian sum is positive, else 0.
float parent_gain(const SplitConstants& c, const Bounds& b, const GradStats& node);

struct ScoredSplit {
  float gain = 0.0f;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
};

// One node's scoring context for one feature.
struct SplitScorer {
  SplitConstants constants;
  Bounds bounds;
  float parent_gain = 0.0f;
  std::int8_t monotone = 0;  // +1 increasing, -1 decreasing, 0 none

  // Nothing when a side's hessian sum is not positive or below min_child_weight, or when the
  // weights break the monotone sign (NaN comparisons reject).
  std::optional<ScoredSplit> loss_chg(double gl, double hl, double gr, double hr) const noexcept {
    const double mcw = constants.min_child_weight;
    if (!(hr >= mcw && hl > 0.0 && hr > 0.0 && hl >= mcw)) return std::nullopt;
    const float wl = child_weight(constants, bounds, gl, hl);
    const float wr = child_weight(constants, bounds, gr, hr);
    if (monotone > 0 && !(wl <= wr)) return std::nullopt;
    if (monotone < 0 && !(wl >= wr)) return std::nullopt;
    const float tl = child_term(constants, gl, hl, wl);
    const float tr = child_term(constants, gr, hr, wr);
    return ScoredSplit{((-tr) - tl) - parent_gain, wl, wr};
  }
};

// How a split routes rows. A missing value always follows default_left.
namespace condition {
struct Value {
  float threshold = 0.0f;  // a present value below it goes left
  friend bool operator==(const Value&, const Value&) = default;
};
struct Bin {
  std::uint64_t bin = 0;  // global bin; a row whose bin is at most this goes left
  friend bool operator==(const Bin&, const Bin&) = default;
};
struct Missing {  // every present value goes right
  friend bool operator==(const Missing&, const Missing&) = default;
};
struct Categories {
  std::vector<std::uint32_t> codes;  // the codes that go left
  friend bool operator==(const Categories&, const Categories&) = default;
};
}  // namespace condition

using Condition =
    std::variant<condition::Value, condition::Bin, condition::Missing, condition::Categories>;

// The best split of a node. The default value is the empty record every search starts from;
// the gain floor rejects it.
struct BestSplit {
  Condition condition = condition::Missing{};
  double gain = 0.0;
  GradStats left;
  GradStats right;
  double left_weight = 0.0;
  double right_weight = 0.0;
  std::uint32_t feature = 0;
  bool default_left = true;
  // Children's monotone bounds are handed out mirrored (left takes the upper half for +1):
  // set by the categorical offer, whose scorer saw the category set as its right side.
  bool swap_child_bounds = false;

  // Keep-best comparison: a non-finite gain never wins; a lower feature wins unless its gain
  // is below ours, any other feature only with a strictly greater gain.
  bool loses_to(float candidate_gain, std::uint32_t candidate_feature) const noexcept {
    if (!std::isfinite(candidate_gain)) return false;
    const float ours = static_cast<float>(gain);
    if (candidate_feature < feature) return !(candidate_gain < ours);
    return candidate_gain > ours;
  }

  void replace(Condition cond, float new_gain, const GradStats& new_left,
               const GradStats& new_right, float new_left_weight, float new_right_weight,
               std::uint32_t new_feature, bool new_default_left, bool new_swap_child_bounds) {
    condition = std::move(cond);
    gain = static_cast<double>(new_gain);
    left = new_left;
    right = new_right;
    left_weight = static_cast<double>(new_left_weight);
    right_weight = static_cast<double>(new_right_weight);
    feature = new_feature;
    default_left = new_default_left;
    swap_child_bounds = new_swap_child_bounds;
  }
};

// Keep-best rule for a numeric candidate (not swapped); returns whether it won.
inline bool offer_numeric_split(BestSplit& best, Condition cond, const ScoredSplit& scored,
                                const GradStats& left, const GradStats& right,
                                std::uint32_t feature, bool default_left) {
  if (!best.loses_to(scored.gain, feature)) return false;
  best.replace(std::move(cond), scored.gain, left, right, scored.left_weight, scored.right_weight,
               feature, default_left, false);
  return true;
}

// Gain floor of the growth loops: above 1e-6 and not below gamma; NaN fails.
inline bool passes_gain_floor(double gain, double gamma) noexcept {
  return gain > 1e-6 && !(gamma > gain);
}

}  // namespace tervane::tree
