#pragma once
// A walk over the integers of a count distribution in consecutive blocks: width 1 near
// zero, then about a thousandth of the position, never wider than max_width (so about
// 50000 blocks span 24 standard deviations). The pmf is carried from block to block by
// the ratio at the midpoint between centres instead of recomputing log-gamma values.
#include "objective/distributional/dist.h"

namespace tervane::objective {

struct CountBlock {
  double start;
  double width;
  double mass;        // width x pmf at the centre
  double next_width;
  double log_ratio;   // ln(pmf at next centre / pmf at this centre)
};

class CountBlocks {
 public:
  // Poisson or negative binomial only.
  explicit CountBlocks(const Dist& dist);

  CountBlock step();

  double start() const { return start_; }
  double max_width() const { return max_width_; }
  // pmf(c + 1) / pmf(c).
  double pmf_ratio(double c) const;

 private:
  Dist dist_;
  double max_width_;
  double start_;
  double width_;
  double log_mass_centre_;
};

// Sums over the blocks stop after this many.
inline constexpr int kMaxCountBlocks = 100000;

}  // namespace tervane::objective
