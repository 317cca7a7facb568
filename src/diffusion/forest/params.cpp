/*
 * Implements the forest model's parameter checks, the mixing coefficients per noise level, the
 * counter-based Gaussian draws, and the column description and one-hot row encoding.
 * ForestParams::validate hands the method checks to the shared score-model validation.
 * describe_columns fixes each column's range and category list from the kept rows, and encode_row
 * then uses that list to lay each row out across encoded_width positions.
 */
#include "diffusion/forest/params.h"

#include <fmt/format.h>

#include "diffusion/common.h"
#include "diffusion/method.h"
#include "diffusion/summary.h"
#include "error.h"
#include "rng.h"

namespace tervane::diffusion::forest {

void ForestMethod::validate() const {
  if (kind == Kind::Flow) return;
  // Builds a VP score method from beta_min and beta_max so that its validation applies the
  // schedule rules; the other fields are fixed and only fill out the call.
  const Method vp{ScoreConfig{Sde{Sde::Kind::VariancePreserving, beta_min, beta_max},
                              Parameterization{Parameterization::Kind::Noise, 1.0}, false,
                              TimeSampling{TimeSampling::Kind::Uniform, 0.0, 1.0}}};
  try {
    vp.validate();
  } catch (const TervaneError& e) {
    // Only InvalidParameter is renamed to the `method` key; any other error propagates as thrown.
    if (const auto* p = e.get_if<TervaneError::InvalidParameter>()) {
      throw TervaneError::invalid_parameter("method", p->message);
    }
    throw;
  }
}

NoiseLevels NoiseLevels::try_from(std::uint64_t n_t) {
  if (n_t < 2) throw TervaneError::invalid_parameter("n_t", fmt::format("needs at least 2 noise levels, got {}", n_t));
  return NoiseLevels{n_t};
}

Coefficients coefficients(const ForestMethod& method, double t) noexcept {
  switch (method.kind) {
    case ForestMethod::Kind::Flow:
      return {t, 1.0 - t};
    case ForestMethod::Kind::Diffusion: {
      const double b = method.integral(t);
      // expm1 keeps sigma accurate when B is small: with the defaults at t = 0.001, B = 0.0001 +
      // 0.001 * 0.001 * 3.95 = 0.00010395.
      return {std::exp(-0.5 * b), std::sqrt(-std::expm1(-b))};
    }
  }
  // Reached only if kind holds a value outside both enumerators.
  return {t, 1.0 - t};
}

config::TrainingParams preset_training() {
  config::TrainingParams p;
  p.max_depth = 7;
  p.lambda = 0.0;
  p.tree_method = config::TreeMethod::Hist;
  return p;
}

void ForestParams::validate() const {
  method.validate();
  validate_regressor_params("training", training);
}

std::uint64_t sm(std::uint64_t x) noexcept { return splitmix64(x); }

double gaussian(std::uint64_t key, std::uint64_t row, std::uint64_t draw) noexcept {
  const std::uint64_t s = sm(row ^ key);
  // Draw d uses the counters 2d and 2d + 1, so no two draws of a row share a uniform.
  const double u1 = uniform(sm(s + 2 * draw * kGoldenGamma));
  const double u2 = uniform(sm(s + (2 * draw + 1) * kGoldenGamma));
  // Box-Muller transform. uniform lies in [0, 1), so 1 - u1 is in (0, 1] and the log stays finite.
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(u2 * 6.283185307179586);
}

void refuse_metadata(const data::DMatrix& data) {
  fit::refuse_meta_information(data, "forest");
  if (data.labels() && data.n_targets() != 1) {
    throw TervaneError::invalid_data("labels", "forest models do not support label matrices (labels are class labels)");
  }
}

namespace encoding {

std::vector<Column> describe_columns(std::span<const ColumnKind> kinds, std::span<const double> rows,
                                     std::uint64_t n_cols) {
  const std::uint64_t n_rows = n_cols == 0 ? 0 : rows.size() / n_cols;
  std::vector<Column> out;
  out.reserve(n_cols);
  std::vector<double> values;
  for (std::uint64_t j = 0; j < n_cols; ++j) {
    values.clear();
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const double v = rows[r * n_cols + j];
      // Missing cells (NaN) are skipped; a column left with no observed value is rejected just
      // below.
      if (!std::isnan(v)) values.push_back(v);
    }
    if (values.empty()) throw TervaneError::invalid_data("data", fmt::format("column {} has no observed value", j));
    Column c;
    c.kind = kinds[j];
    sample::sort_total(values);
    c.min = values.front();
    c.max = values.back();
    if (c.kind == ColumnKind::Categorical) {
      for (double v : values) {
        // After the total-order sort, equal values sit next to each other, so comparing with the
        // last kept category removes duplicates: {3, 1, 1, 2} gives min 1, max 3, categories {1,
        // 2, 3} and width 2.
        if (c.categories.empty() || v != c.categories.back()) c.categories.push_back(v);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::uint64_t encoded_width(std::span<const Column> columns) noexcept {
  std::uint64_t m = 0;
  for (const Column& c : columns) m += c.width();
  return m;
}

void encode_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out) {
  std::size_t at = 0;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const Column& c = columns[j];
    const double v = static_cast<double>(row[j]);
    if (c.kind != ColumnKind::Categorical) {
      out[at++] = v;
      continue;
    }
    // The first category is the reference. With categories {1, 2, 3}, the value 1 encodes as [0,
    // 0] and 3 as [0, 1]; a NaN fills every slot of the column with NaN.
    for (std::size_t k = 1; k < c.categories.size(); ++k) {
      out[at++] = std::isnan(v) ? v : (v == c.categories[k] ? 1.0 : 0.0);
    }
  }
}

}  // namespace encoding

}  // namespace tervane::diffusion::forest
