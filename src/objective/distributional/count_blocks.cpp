/*
 * Walks a Poisson or negative binomial pmf block by block. The constructor places the first block
 * 12 standard deviations below the mean (not below 0) and fixes the maximum width from the
 * standard deviation. Each step reports the current block's mass and the log ratio to the next
 * block's centre, then advances the start, the width and the carried log pmf. Only the first
 * centre's log pmf is computed directly; the ratio is taken at a point between consecutive
 * centres.
 */
#include "objective/distributional/count_blocks.h"

#include <cmath>

#include "panic.h"

namespace tervane::objective {
namespace {

double block_width(double start, double max_width) {
  // The width is floor(start / 1000), kept within [1, max_width]. For example, start 5500 gives
  // width 5.
  return std::fmin(std::fmax(std::floor(start * 0.001), 1.0), max_width);
}

}  // namespace

CountBlocks::CountBlocks(const Dist& dist) : dist_(dist) {
  const double mean = dist.mean();
  const double sd = dist.sd();
  // fmax takes the number over NaN, so every bound is at least 1.
  max_width_ = std::fmax(std::ceil(24.0 * sd / 50000.0), 1.0);
  // The walk starts 12 standard deviations below the mean, floored at 0.
  start_ = std::fmax(std::floor(mean - 12.0 * sd), 0.0);
  width_ = block_width(start_ + 1.0, max_width_);
  // The log pmf is evaluated at the centre of the first block.
  log_mass_centre_ = dist.log_prob(start_ + (width_ - 1.0) / 2.0);
}

double CountBlocks::pmf_ratio(double c) const {
  switch (dist_.family) {
    case DistFamily::Poisson:
      // The Poisson pmf ratio is mu/(c+1).
      return dist_.first / (c + 1.0);
    case DistFamily::NegativeBinomial: {
      const double mu = dist_.first;
      const double r = dist_.second;
      // The negative binomial ratio, with mean mu and size r, is mu(c+r) / ((c+1)(mu+r)).
      return mu * ((c + r) / (c + 1.0)) / (mu + r);
    }
    case DistFamily::Normal:
    case DistFamily::LogNormal:
    case DistFamily::Gamma:
      break;
  }
  // Continuous families have no pmf ratio, so reaching here panics.
  panic("count blocks walked over a continuous family");
}

CountBlock CountBlocks::step() {
  TERVANE_CHECK(max_width_ >= 1.0, "count block width bound below 1");
  const double next = block_width(start_ + width_ + 1.0, max_width_);
  constexpr double kHalfMax = 8.988465674311579e307;
  // Halving each term first keeps the sum from overflowing when a width exceeds half the largest
  // double.
  const double f = (width_ > kHalfMax || next > kHalfMax) ? width_ / 2.0 + next / 2.0
                                                          : (width_ + next) / 2.0;
  // f is the distance between the two block centres. The ratio is read at the midpoint of those f
  // unit steps, and raised to the power f below. For example, with widths 1 and 1, f = 1 and the
  // centre is start, so the ratio is exactly pmf(start+1)/pmf(start).
  const double centre = start_ + (width_ - 1.0) / 2.0 + (f - 1.0) / 2.0;
  const double log_ratio = f * std::log(pmf_ratio(centre));
  // mass approximates the block's total pmf as its width times the pmf at its centre.
  const CountBlock block{start_, width_, width_ * std::exp(log_mass_centre_), next, log_ratio};
  start_ += width_;
  width_ = next;
  // The carried log pmf moves to the next block's centre, which is why steps must run in order
  // from the constructor's start.
  log_mass_centre_ += log_ratio;
  return block;
}

}  // namespace tervane::objective
