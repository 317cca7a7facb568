#include "conformal/conformalized_quantile.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "conformal/calibration.h"
#include "data/dmatrix.h"
#include "error.h"
#include "model/model.h"
#include "parallel/parallel.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::conformal {
namespace {

// Rows per chunk of the elementwise loops.
constexpr std::size_t kRowChunk = 1 << 15;
// Distribution quantiles cost far more per row.
constexpr std::size_t kQuantileChunk = 1 << 12;

std::vector<Interval<float>> pair_up(std::span<const float> lower, std::size_t lower_stride,
                                     std::span<const float> upper, std::size_t upper_stride, std::size_t rows) {
  std::vector<Interval<float>> out(rows);
  parallel::parallel_for(0, rows, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = {lower[i * lower_stride], upper[i * upper_stride]};
  });
  return out;
}

// Quantiles at the two levels, rounded outward, then the first non-finite end in flat order
// (row i's lower end at 2i, its upper end at 2i + 1).
std::vector<Interval<float>> predict_form(const QuantileBand::Distribution& d, const data::DMatrix& data) {
  const std::vector<objective::Dist> dists = d.model->predict_distribution(data, model::Iterations::best());
  std::vector<Interval<float>> out(dists.size());
  parallel::parallel_for(0, out.size(), kQuantileChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = {round_down_f32(dists[i].quantile(d.lower_level)), round_up_f32(dists[i].quantile(d.upper_level))};
    }
  });
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i].lower) || !std::isfinite(out[i].upper)) [[unlikely]] {
      const bool lower_bad = !std::isfinite(out[i].lower);
      const float v = lower_bad ? out[i].lower : out[i].upper;
      throw TervaneError::incompatible_model(
          "model", fmt::format("prediction {} is not finite ({})", 2 * i + (lower_bad ? 0 : 1), text::format_f32(v)));
    }
  }
  return out;
}

void check_form(const QuantileBand::TwoModels& m, const data::DMatrix& data) {
  check_single_output(*m.lower);
  check_single_output(*m.upper);
  checked_predictions(*m.lower, data, 1);
  checked_predictions(*m.upper, data, 1);
}

void check_form(const QuantileBand::Outputs& o, const data::DMatrix& data) {
  checked_predictions(*o.model, data, o.model->n_outputs);
}

void check_form(const QuantileBand::Distribution& d, const data::DMatrix& data) {
  d.model->predict_distribution(data, model::Iterations::best());
}

std::vector<Interval<float>> predict_form(const QuantileBand::TwoModels& m, const data::DMatrix& data) {
  check_single_output(*m.lower);
  check_single_output(*m.upper);
  const model::Predictions<float> lo = checked_predictions(*m.lower, data, 1);
  const model::Predictions<float> hi = checked_predictions(*m.upper, data, 1);
  return pair_up(lo.values, 1, hi.values, 1, std::min(lo.values.size(), hi.values.size()));
}

std::vector<Interval<float>> predict_form(const QuantileBand::Outputs& o, const data::DMatrix& data) {
  const std::uint64_t w = o.model->n_outputs;
  TERVANE_CHECK(o.lower_output < w && o.upper_output < w, "band output index past the model's outputs");
  const model::Predictions<float> p = checked_predictions(*o.model, data, w);
  const std::span<const float> v = p.values;
  return pair_up(v.subspan(o.lower_output), w, v.subspan(o.upper_output), w, p.rows);
}

}  // namespace

void QuantileBand::check(const data::DMatrix& data) const {
  std::visit([&](const auto& f) { check_form(f, data); }, form);
}

std::vector<Interval<float>> QuantileBand::predict(const data::DMatrix& data) const {
  return std::visit([&](const auto& f) { return predict_form(f, data); }, form);
}

ConformalizedQuantile ConformalizedQuantile::calibrate_band(QuantileBand band, const data::DMatrix& calibration,
                                                            double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(calibration);
  const std::uint64_t n = labels.size();
  ConformalizedQuantile out;
  if (conformal_rank(n, alpha) > n) {
    band.check(calibration);
    out.correction = std::numeric_limits<double>::infinity();
  } else {
    const std::vector<Interval<float>> pairs = band.predict(calibration);
    TERVANE_CHECK(pairs.size() == n, "quantile band of another length than the labels");
    std::vector<double> scores(n);
    parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // Positive outside the band, negative inside.
        scores[i] = std::fmax(difference_up(pairs[i].lower, labels[i]), difference_up(labels[i], pairs[i].upper));
      }
    });
    out.correction = conformal_quantile(scores, alpha);
  }
  out.band = std::move(band);
  out.alpha = alpha;
  out.n_calibration = n;
  return out;
}

ConformalizedQuantile ConformalizedQuantile::calibrate_outputs(SharedModel model, std::uint64_t lower_output,
                                                               std::uint64_t upper_output,
                                                               const data::DMatrix& calibration, double alpha) {
  const std::uint64_t w = model->n_outputs;
  const auto out_of_range = [w](const char* name, std::uint64_t index) {
    return TervaneError::incompatible_model(
        name, fmt::format("output index {} is out of range for a model with {} outputs", index, w));
  };
  if (lower_output >= w) throw out_of_range("lower_output", lower_output);
  if (upper_output >= w) throw out_of_range("upper_output", upper_output);
  if (lower_output == upper_output) throw TervaneError::invalid_parameter("upper_output", "must differ from lower_output");
  QuantileBand band{QuantileBand::Outputs{std::move(model), lower_output, upper_output}};
  return calibrate_band(std::move(band), calibration, alpha);
}

std::vector<Interval<float>> ConformalizedQuantile::predict_interval(const data::DMatrix& data) const {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (correction == std::numeric_limits<double>::infinity()) {
    band.check(data);
    return std::vector<Interval<float>>(data.n_rows(), Interval<float>{-kInf, kInf});
  }
  std::vector<Interval<float>> out = band.predict(data);
  const double q = correction;
  parallel::parallel_for(0, out.size(), kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double l = out[i].lower;
      const double u = out[i].upper;
      out[i] = {round_down_f32(l - q), round_up_f32(q + u)};
    }
  });
  return out;
}

}  // namespace tervane::conformal
