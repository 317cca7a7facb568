#pragma once
// The conformal quantile of calibration scores and the rounding that keeps its coverage:
// scores rounded up, interval ends rounded outward. Shared by the conformal predictors and
// the calibrated intervals of kernel-ridge inference.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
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

inline float next_above(float f) {
  if (f == 0.0f) return std::numeric_limits<float>::denorm_min();
  const auto bits = std::bit_cast<std::uint32_t>(f);
  return std::bit_cast<float>(f > 0.0f ? bits + 1 : bits - 1);
}

inline float next_below(float f) {
  if (f == 0.0f) return -std::numeric_limits<float>::denorm_min();
  const auto bits = std::bit_cast<std::uint32_t>(f);
  return std::bit_cast<float>(f > 0.0f ? bits - 1 : bits + 1);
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

// x as an f32 at or below x (NaN stays NaN).
inline float round_down_f32(double x) {
  const float f = static_cast<float>(x);
  if (x < static_cast<double>(f) && f != -std::numeric_limits<float>::infinity()) return detail::next_below(f);
  return f;
}

// x as an f32 at or above x (NaN stays NaN).
inline float round_up_f32(double x) {
  const float f = static_cast<float>(x);
  if (x > static_cast<double>(f) && f != std::numeric_limits<float>::infinity()) return detail::next_above(f);
  return f;
}

}  // namespace tervane::conformal
