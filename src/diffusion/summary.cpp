/*
 * Summarises a flat float32 draw array per row and output. check_layout validates the array and
 * returns its row count, which is used to build a SamplesView. mean sums each column directly.
 * quantiles and crps gather one (row, output) column of n_samples draws into a reused buffer, sort
 * it in IEEE total order, then interpolate or score it.
 */
#include "diffusion/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "diffusion/common.h"
#include "error.h"
#include "text/number_text.h"

namespace tervane::diffusion::sample {
namespace {

// Negative values have all bits flipped, so more negative gives a smaller key. Non-negative values
// get the sign bit set, placing them above every negative. Unsigned comparison of keys then gives
// total order, with -0 just below +0.
std::uint64_t total_key(double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

bool total_less(double a, double b) noexcept { return total_key(a) < total_key(b); }

// The draws of row i, output j, as float64 in sample order.
void gather(const SamplesView& v, std::uint64_t i, std::uint64_t j, std::vector<double>& out) {
  out.resize(v.n_samples);
  // Row i starts at i·n_samples·outputs. Column j is read with stride outputs.
  const float* base = v.values.data() + i * v.n_samples * v.outputs + j;
  for (std::uint64_t s = 0; s < v.n_samples; ++s) out[s] = base[s * v.outputs];
}

}  // namespace

void sort_total(std::span<double> values) {
  // Small inputs use insertion sort. Larger ones use std::sort with the same comparator, so both
  // paths give the same order.
  if (values.size() <= 20) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      const double v = values[i];
      std::size_t k = i;
      for (; k > 0 && total_less(v, values[k - 1]); --k) values[k] = values[k - 1];
      values[k] = v;
    }
    return;
  }
  std::sort(values.begin(), values.end(), total_less);
}

double sorted_quantile(std::span<const double> sorted, double q) noexcept {
  const std::size_t m = sorted.size();
  // Example with m = 5, q = 0.3: p = 1.2, lo = 1, hi = 2, giving sorted[1] + 0.2·(sorted[2] -
  // sorted[1]). Clamping hi makes q = 1 return the last value.
  const double p = q * static_cast<double>(m - 1);
  const double floor = std::floor(p);
  const auto lo = static_cast<std::size_t>(floor);
  const std::size_t hi = std::min(lo + 1, m - 1);
  return sorted[lo] + (p - floor) * (sorted[hi] - sorted[lo]);
}

std::uint64_t check_layout(std::span<const float> values, std::uint64_t n_samples, std::uint64_t outputs) {
  if (n_samples == 0 || outputs == 0) {
    throw TervaneError::invalid_data(
        "samples", fmt::format("needs at least one sample and one output, got {} and {}", n_samples, outputs));
  }
  std::uint64_t per_row = 0;
  if (__builtin_mul_overflow(n_samples, outputs, &per_row)) {
    throw TervaneError::invalid_data("samples",
                                     fmt::format("{} samples × {} outputs overflows usize", n_samples, outputs));
  }
  // Example: 2 samples × 3 outputs = 6 values per row. 12 values is 2 rows; 13 values is rejected.
  if (values.size() % per_row != 0) {
    throw TervaneError::invalid_data("samples", fmt::format("{} draws are not whole rows of {} samples × {} outputs",
                                                            values.size(), n_samples, outputs));
  }
  for (float v : values) {
    if (!std::isfinite(v)) throw TervaneError::invalid_data("samples", "all draws must be finite");
  }
  return values.size() / per_row;
}

std::vector<double> SamplesView::mean() const {
  std::vector<double> out(rows * outputs);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const float* row = values.data() + i * n_samples * outputs;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      double sum = 0.0;
      for (std::uint64_t s = 0; s < n_samples; ++s) sum += static_cast<double>(row[s * outputs + j]);
      out[i * outputs + j] = sum / static_cast<double>(n_samples);
    }
  }
  return out;
}

std::vector<double> SamplesView::quantiles(std::span<const double> levels) const {
  for (double q : levels) {
    // The negated range test also rejects NaN levels.
    if (!(q >= 0.0 && q <= 1.0)) {
      throw TervaneError::invalid_parameter(
          "levels", fmt::format("quantile levels must be in [0, 1], got {}", text::format_f64(q)));
    }
  }
  const std::uint64_t n_levels = levels.size();
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(rows, n_levels, &size) || __builtin_mul_overflow(size, outputs, &size)) {
    throw TervaneError::invalid_parameter("levels", "the quantile table overflows usize");
  }
  std::vector<double> out = process::try_zeros<double>(size, "levels");
  std::vector<double> draws;
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < outputs; ++j) {
      gather(*this, i, j, draws);
      sort_total(draws);
      for (std::uint64_t l = 0; l < n_levels; ++l) {
        // The output layout is (rows, levels, outputs), with outputs varying fastest.
        out[(i * n_levels + l) * outputs + j] = sorted_quantile(draws, levels[l]);
      }
    }
  }
  return out;
}

std::vector<double> SamplesView::crps(std::span<const float> labels) const {
  if (labels.size() != rows * outputs) {
    throw TervaneError::dimension_mismatch("crps labels", rows * outputs, labels.size());
  }
  for (float y : labels) {
    if (!std::isfinite(y)) throw TervaneError::invalid_data("labels", "all labels must be finite");
  }
  std::vector<double> out(rows * outputs);
  std::vector<double> draws;
  const double m = static_cast<double>(n_samples);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < outputs; ++j) {
      gather(*this, i, j, draws);
      sort_total(draws);
      const double y = labels[i * outputs + j];
      double a = 0.0;
      double b = 0.0;
      // CRPS = mean |x - y| minus half the mean |x_k - x_l| over all ordered pairs. With the draws
      // sorted, x_k has coefficient 2k - m + 1 in that pair sum. After doubling, b is the full
      // double sum, and dividing by 2m² gives the half mean. Example: draws {0, 2} with y = 1 give
      // 1 - 4/8 = 0.5.
      for (std::uint64_t k = 0; k < n_samples; ++k) {
        a += std::fabs(draws[k] - y);
        b += draws[k] * (2.0 * static_cast<double>(k) - m + 1.0);
      }
      b *= 2.0;
      out[i * outputs + j] = a / m - b / (m * 2.0 * m);
    }
  }
  return out;
}

}  // namespace tervane::diffusion::sample
