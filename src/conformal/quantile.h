#pragma once
// The conformal quantile of calibration scores and the rounding that keeps its coverage:
// scores rounded up, interval ends rounded outward. Shared by the conformal predictors and
// the calibrated intervals of kernel-ridge inference.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace tervane::conformal {

// One interval, lower end first: f32 ends for conformal predictions, f64 for kernel ridge.
template <class T>
struct Interval {
  T lower;
  T upper;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The rank k = (n + 1) - floor(alpha (n + 1)) of the conformal quantile among n scores,
// the product in f64. A rank above n means there are too few scores. Panics on a rank of
// 0, which only an alpha of 1 or more gives.
std::uint64_t conformal_rank(std::uint64_t n, double alpha);

// The k-th smallest score in IEEE total order (-NaN first, +NaN last), or +inf when k > n.
// The scores may be reordered.
double conformal_quantile(std::span<double> scores, double alpha);

// The roundings below are inline: the predictors' loops run them once or twice per row.

namespace detail {

// The neighbours of a value that is neither NaN nor the infinity in the direction of the
// step; zeros of either sign step to the smallest subnormal of that direction.
inline double next_above(double d) {
  if (d == 0.0) return std::numeric_limits<double>::denorm_min();
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return std::bit_cast<double>(d > 0.0 ? bits + 1 : bits - 1);
}

// The f32 steps run on every interval end, where rounding goes either way about equally
// often: both are branch-free so that the selects below become conditional moves.
inline float next_above(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const float step = std::bit_cast<float>(f > 0.0f ? bits + 1 : bits - 1);
  return f == 0.0f ? std::numeric_limits<float>::denorm_min() : step;
}

inline float next_below(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const float step = std::bit_cast<float>(f > 0.0f ? bits - 1 : bits + 1);
  return f == 0.0f ? -std::numeric_limits<float>::denorm_min() : step;
}

}  // namespace detail

// a - b in f64, moved to the next f64 above when the subtraction rounded down.
inline double difference_up(float a, float b) {
  const double x = a;
  const double y = b;
  const double d = x - y;
  // TwoSum of x and -y: e is the rounding error of d.
  const double t = d - x;
  const double e = (-y - t) + (x - (d - t));
  if (e > 0.0 && !std::isnan(d) && d != std::numeric_limits<double>::infinity()) return detail::next_above(d);
  return d;
}

// fmax written out, so the score loops inline it as a max instruction (which side wins is
// data-dependent, so a branch would mispredict): the larger of the two, or the other one
// when one is NaN.
inline double score_max(double a, double b) {
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// A scratch vector of n scores left uninitialised: the parallel loop that fills it touches
// its pages first, where a zero-filled vector would write them all on one thread.
inline std::unique_ptr<double[]> score_buffer(std::size_t n) { return std::unique_ptr<double[]>(new double[n]); }

// x as an f32 at or below x (NaN stays NaN).
inline float round_down_f32(double x) {
  const float f = static_cast<float>(x);
  const float below = detail::next_below(f);
  return (x < static_cast<double>(f)) & (f != -std::numeric_limits<float>::infinity()) ? below : f;
}

// x as an f32 at or above x (NaN stays NaN).
inline float round_up_f32(double x) {
  const float f = static_cast<float>(x);
  const float above = detail::next_above(f);
  return (x > static_cast<double>(f)) & (f != std::numeric_limits<float>::infinity()) ? above : f;
}

}  // namespace tervane::conformal
