/*
 * Fits and applies split conformal intervals around a single-output model. calibrate checks alpha,
 * the labels and the model, then scores each calibration row by its absolute residual rounded up
 * in f64. It stores the conformal quantile of those scores as half_width. predict_interval centres
 * an interval of that half-width on each fresh prediction, with the ends rounded outward to f32.
 */
#include "conformal/split_conformal.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "conformal/calibration.h"
#include "data/dmatrix.h"
#include "error.h"
#include "model/model.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::conformal {
namespace {

// Rows per chunk of the elementwise loops.
constexpr std::size_t kRowChunk = 1 << 15;

}  // namespace

void check_alpha(double alpha) {
  // The negated test also refuses NaN, for which both comparisons are false.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    throw TervaneError::invalid_parameter(
        "alpha", fmt::format("miscoverage level must be in (0, 1), got {}", text::format_f64(alpha)));
  }
}

SplitConformal SplitConformal::calibrate(SharedModel model, const data::DMatrix& calibration, double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(calibration);
  check_single_output(*model);
  const model::Predictions<float> p = checked_predictions(*model, calibration, 1);
  const std::span<const float> pred = p.values;
  const std::size_t n = labels.size();
  const std::unique_ptr<double[]> scores = score_buffer(n);
  parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // |y - p| rounded up; when one side is NaN the other is taken.
      scores[i] = score_max(difference_up(labels[i], pred[i]), difference_up(pred[i], labels[i]));
    }
  });
  SplitConformal out;
  // half_width is +inf when the rank exceeds n. predict_interval then gives [-inf, +inf], since
  // checked_predictions lets only finite predictions through.
  out.half_width = conformal_quantile(std::span<double>(scores.get(), n), alpha);
  out.model = std::move(model);
  out.alpha = alpha;
  out.n_calibration = labels.size();
  return out;
}

std::vector<Interval<float>> SplitConformal::predict_interval(const data::DMatrix& data) const {
  check_single_output(*model);
  const model::Predictions<float> p = checked_predictions(*model, data, 1);
  const std::span<const float> pred = p.values;
  const double q = half_width;
  std::vector<Interval<float>> out(pred.size());
  parallel::parallel_for(0, out.size(), kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double f = pred[i];
      // Example: f = 2 and q = 0.25 give [1.75, 2.25]. Each end is computed in f64 and rounded
      // outward.
      out[i] = {round_down_f32(f - q), round_up_f32(q + f)};
    }
  });
  return out;
}

}  // namespace tervane::conformal
