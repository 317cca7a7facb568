#include "conformal/quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "panic.h"

namespace tervane::conformal {
namespace {

// A key whose signed order is the IEEE total order of the doubles: negative values have
// every bit but the sign flipped.
inline std::int64_t total_key(double x) {
  const auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// floor(x) as an unsigned integer, saturating (NaN and negatives give 0).
std::uint64_t floor_to_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::uint64_t conformal_rank(std::uint64_t n, double alpha) {
  TERVANE_CHECK(n < std::numeric_limits<std::uint64_t>::max(), "conformal score count overflows");
  const std::uint64_t m = n + 1;
  const std::uint64_t below = floor_to_u64(alpha * static_cast<double>(m));
  TERVANE_CHECK(below < m, "miscoverage level leaves no conformal rank");
  return m - below;
}

double conformal_quantile(std::span<double> scores, double alpha) {
  const std::uint64_t n = scores.size();
  const std::uint64_t k = conformal_rank(n, alpha);
  if (k > n) return std::numeric_limits<double>::infinity();
  if (k == n) return *std::max_element(scores.begin(), scores.end(), total_less);
  if (k == 1) return *std::min_element(scores.begin(), scores.end(), total_less);
  // Introselect partitions equal keys evenly, so a run of ties stays linear.
  const auto kth = scores.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(scores.begin(), kth, scores.end(), total_less);
  return *kth;
}

double difference_up(float a, float b) {
  const double x = a;
  const double y = b;
  double d = x - y;
  // TwoSum of x and -y: e is the rounding error of d.
  const double t = d - x;
  const double e = (-y - t) + (x - (d - t));
  if (e > 0.0 && !std::isnan(d) && d != std::numeric_limits<double>::infinity()) {
    d = std::nextafter(d, std::numeric_limits<double>::infinity());
  }
  return d;
}

float round_down_f32(double x) {
  float f = static_cast<float>(x);
  if (x < static_cast<double>(f) && f != -std::numeric_limits<float>::infinity()) {
    f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  }
  return f;
}

float round_up_f32(double x) {
  float f = static_cast<float>(x);
  if (x > static_cast<double>(f) && f != std::numeric_limits<float>::infinity()) {
    f = std::nextafter(f, std::numeric_limits<float>::infinity());
  }
  return f;
}

}  // namespace tervane::conformal
