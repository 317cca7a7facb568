#pragma once
// Path-smoothed scoring: each child's weight is pulled towards its parent's output in
// proportion to path_smooth over its estimated row count. Also the numeric offer of the
// path-smoothed and randomised searches, which scores either plainly or smoothed.
#include <cstdint>
#include <optional>
#include <variant>

#include "tree/gain.h"

namespace tervane::tree::builder {

struct SmoothedScore {
  double gain = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
};

struct Smoothed {
  double path_smooth = 0.0;
  double row_count = 0.0;
  double parent_output = 0.0;
  double rows_per_hess = 0.0;  // row count / node hessian
  double node_score = 0.0;     // the node's own smoothed score

  // Nothing when a side's hessian is not positive or below min_child_weight, or when the
  // weights break the monotone sign. Panics on lower > upper (or a NaN bound) and on a
  // negative row count.
  std::optional<SmoothedScore> score(const SplitConstants& c, std::int8_t monotone, double gl,
                                     double hl, double gr, double hr, double lower,
                                     double upper) const;
};

// The plain scoring mode: the node's parent gain.
struct PlainScoring {
  float parent_gain = 0.0f;
};

using ScoringMode = std::variant<PlainScoring, Smoothed>;

// The numeric offer context of one feature at one node.
struct Candidate {
  SplitConstants constants;
  ScoringMode mode;
  double node_grad = 0.0;
  double node_hess = 0.0;
  Bounds bounds;
  std::uint32_t feature = 0;
  std::int8_t monotone = 0;

  // Scores (gl, hl | gr, hr) and applies the keep-best rule; cond is Bin or Missing.
  // Returns whether the candidate won.
  bool offer_numeric(BestSplit& best, Condition cond, double gl, double hl, double gr, double hr,
                     bool default_left) const;
};

}  // namespace tervane::tree::builder
