#pragma once
// The conformal quantile of calibration scores and the rounding that keeps its coverage:
// scores rounded up, interval ends rounded outward. Shared by the conformal predictors and
// the calibrated intervals of kernel-ridge inference.
#include <cstdint>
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

// a - b in f64, moved to the next f64 above when the subtraction rounded down.
double difference_up(float a, float b);

// x as an f32 at or below x (NaN stays NaN).
float round_down_f32(double x);
// x as an f32 at or above x (NaN stays NaN).
float round_up_f32(double x);

}  // namespace tervane::conformal
