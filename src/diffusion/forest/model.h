#pragma once
// ForestModel: a fitted forest flow or forest diffusion model of a table's rows (per class
// when the data has class labels). One boosted regressor per (class, noise level) predicts
// every encoded column, or, when the training table had missing cells, one per (class,
// level, encoded column). Immutable once built; every model passes validate().
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/format_kind.h"
#include "diffusion/forest/params.h"
#include "model/model.h"

namespace tervane::diffusion::forest {

// values rows x n_columns, row-major; labels present exactly for a class-conditional model.
struct Synthetic {
  std::vector<float> values;
  std::optional<std::vector<float>> labels;
  std::uint64_t rows = 0;
  std::uint64_t n_columns = 0;
};

// values (n_imputations, rows, n_columns), row-major.
struct Imputations {
  std::vector<float> values;
  std::uint64_t n_imputations = 0;
  std::uint64_t rows = 0;
  std::uint64_t n_columns = 0;
};

struct Repaint {
  std::uint64_t resample = 1;
  double jump = 1.0;
};

struct ImputeOptions {
  std::optional<Repaint> repaint;
  std::uint64_t seed = 0;
};

struct ForestModel {
  ForestMethod method;
  NoiseLevels n_t;
  std::vector<Column> columns;
  std::vector<Scale> scales;
  std::vector<double> classes;
  std::vector<double> class_probs;
  bool per_output = false;
  std::vector<model::BoostedModel> models;

  static ForestModel fit(const ForestParams& params, const data::DMatrix& data);
  // The invariants as ModelFormat errors, in order.
  void validate() const;

  std::uint64_t width() const noexcept { return scales.size(); }
  std::uint64_t n_classes() const noexcept { return classes.empty() ? 1 : classes.size(); }
  const model::BoostedModel& regressor(std::uint64_t cls, std::uint64_t level, std::uint64_t target) const {
    const std::uint64_t k = per_output ? width() : 1;
    return models[(cls * n_t.n_t + level) * k + target];
  }

  Synthetic sample(std::uint64_t n_rows, std::uint64_t seed) const;
  Synthetic sample_for_labels(std::span<const float> labels, std::uint64_t seed) const;
  Imputations impute(const data::DMatrix& data, std::uint64_t n_imputations, const ImputeOptions& options) const;
  std::vector<std::uint64_t> class_indices(std::span<const float> labels) const;
  Synthetic sample_classes(std::span<const std::uint64_t> indices, std::uint64_t seed) const;
  // Decodes a state of rows x width() into rows x columns.size().
  void decode_rows(std::span<const double> x, std::span<float> out) const;

  std::string encode(DiffusionFormat format) const;
  static ForestModel decode(std::string_view bytes, DiffusionFormat format);
};

// The position of `value` in `sorted` (ascending, distinct under `<`) under ordinary
// equality, so a zero of either sign finds the stored zero.
std::optional<std::uint64_t> find_value(std::span<const double> sorted, double value) noexcept;

}  // namespace tervane::diffusion::forest
