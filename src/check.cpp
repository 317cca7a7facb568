#include "check.h"

#include <fmt/format.h>

#include <cmath>

#include "error.h"
#include "text/number_text.h"

namespace tervane::check {

void non_negative(const char* key, double value) {
  if (std::isfinite(value) && !(value < 0.0)) return;
  throw TervaneError::invalid_parameter(key,
                                        fmt::format("must be >= 0, got {}", text::format_f64(value)));
}

void unit(const char* key, double value) {
  if (std::isfinite(value) && !(value < 0.0) && !(value > 1.0)) return;
  throw TervaneError::invalid_parameter(
      key, fmt::format("must be in [0, 1], got {}", text::format_f64(value)));
}

void narrows(const char* key, double value, bool must_be_positive) {
  // Magnitudes from 2^128 - 2^103 up round to an infinite float32; compare before converting,
  // since an out-of-range conversion is undefined. Rounding is to nearest, ties to even, so
  // 2^-150 becomes 0 and fails the positive form.
  constexpr double kRoundsToInf = 0x1.ffffffp+127;
  const bool finite = std::fabs(value) < kRoundsToInf;  // false for NaN
  if (finite && (!must_be_positive || static_cast<float>(value) > 0.0f)) return;
  throw TervaneError::invalid_parameter(
      key, fmt::format("must stay {}finite in f32, got {}", must_be_positive ? "positive and " : "",
                       text::format_f64(value)));
}

}  // namespace tervane::check
