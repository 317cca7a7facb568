#pragma once
// Argument checks of float64 parameter values. Each throws the InvalidParameter error for
// `key` with a fixed message that shows the value in the library's number text.
namespace tervane::check {

// Finite and not below 0 (negative zero and subnormals pass).
void non_negative(const char* key, double value);

// Finite and within [0, 1].
void unit(const char* key, double value);

// The float32 rounding of `value` is finite and, with `must_be_positive`, above 0.
void narrows(const char* key, double value, bool must_be_positive);

}  // namespace tervane::check
