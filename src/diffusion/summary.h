#pragma once
// Monte Carlo summaries of a draw array (rows, n_samples, outputs), row-major: per row and
// output the mean, empirical quantiles and the ensemble CRPS of an observed label. They take
// any float32 array of that layout.
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::diffusion::sample {

// Ascending in IEEE total order (-0 before +0): insertion sort up to 20 values.
void sort_total(std::span<double> values);

// The linear-interpolation quantile of sorted values at position q (m - 1).
double sorted_quantile(std::span<const double> sorted, double q) noexcept;

// The row count of a draw array, or InvalidData on `samples`.
std::uint64_t check_layout(std::span<const float> values, std::uint64_t n_samples, std::uint64_t outputs);

// A draw array that passed check_layout; borrows the values.
struct SamplesView {
  std::span<const float> values;
  std::uint64_t rows;
  std::uint64_t n_samples;
  std::uint64_t outputs;

  // (rows, outputs)
  std::vector<double> mean() const;
  // (rows, levels, outputs)
  std::vector<double> quantiles(std::span<const double> levels) const;
  // (rows, outputs); labels rows x outputs.
  std::vector<double> crps(std::span<const float> labels) const;
};

}  // namespace tervane::diffusion::sample
