/*
 * Computes the gradient and the starting margin of a smoothed absolute error for one or more
 * outputs. gradient sums the weights, calls residual_scales over the whole batch, then hands
 * chunks to rowwise_cells. There each cell with residual d and its column's scale s gets gradient
 * d·s/hypot(s,d) and hessian s/hypot(s,d), both times the row weight. base_margins_info starts
 * from each column's weighted label mean, evaluates that same gradient at the mean and adds the
 * per-output step that fit_stump returns. validate_info only compares the label column count with
 * the output count.
 */
#include "objective/absolute.h"

#include <cmath>
#include <limits>

#include "error.h"
#include "objective/elementwise.h"
#include "panic.h"

namespace tervane::objective {

std::vector<float> residual_scales(std::span<const float> preds, std::span<const float> labels,
                                   const Weights& weights, std::size_t k, std::size_t rows,
                                   std::size_t label_stride, double weight_sum) {
  std::vector<float> scales(k, 0.0f);
  if (std::fabs(weight_sum) < 1e-6) return scales;
  for (std::size_t j = 0; j < k; ++j) {
    double sum = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
      // With a stride of 0 every output of row r is compared with the same label labels[r].
      const float y = label_stride == 0 ? labels[r] : labels[r * label_stride + j];
      const float root = std::sqrt(std::fabs(preds[r * k + j] - y));
      if (weights) {
        const float w = (*weights)[r];
        if (w != 0.0f) sum += w * root;
      } else {
        sum += root;
      }
    }
    const double ratio = sum / weight_sum;
    // Worked example, unweighted, two rows with residuals 1 and 4: the roots are 1 and 2, sum 3, W
    // = 2, ratio 1.5, scale 2.25.
    scales[j] = static_cast<float>(ratio * ratio);
  }
  return scales;
}

AbsoluteError::AbsoluteError(std::uint64_t n_outputs) : n_outputs_(n_outputs) {
  TERVANE_CHECK(n_outputs > 0, "absolute error needs at least one output");
}

void AbsoluteError::gradient(std::span<const float> preds, std::span<const float> labels,
                             Weights weights, std::span<GradPair> out) const {
  const std::size_t k = static_cast<std::size_t>(n_outputs_);
  const std::size_t rows = preds.size() / k;
  const RowChunk all{0, rows, preds, labels, weights, out};
  // residual_scales indexes preds and labels by absolute row, so the whole range must be checked
  // before it runs, not only per chunk.
  check_cells(all, k, k);  // the scales read every row before the driver runs
  // Without weights W is the row count, so the scale is a plain mean of square-rooted residuals.
  double weight_sum = static_cast<double>(rows);
  if (weights) {
    weight_sum = 0.0;
    for (float w : *weights) weight_sum += w;
  }
  const std::vector<float> scales = residual_scales(preds, labels, weights, k, rows, k, weight_sum);
  rowwise_cells(k, k, rows, preds, labels, weights, out, [&scales, k](const RowChunk& c) {
    check_cells(c, k, k);
    for (std::size_t r = 0; r < c.rows; ++r) {
      const float w = c.weights ? (*c.weights)[r] : 1.0f;
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = r * k + j;
        const float s = scales[j];
        const float d = c.preds[i] - c.labels[i];
        // f = s / sqrt(s² + d²) lies in (0, 1]. For s = 3 and d = 4, g = 5 and f = 0.6, so the
        // cell gets gradient 2.4 and hessian 0.6. A large |d| drives the gradient towards ±s and
        // the hessian towards 0.
        const float g = std::hypot(s, d);
        // When s and d are both 0, f is taken as 1 so the hessian stays positive. A zero scale
        // with a nonzero residual gives f = 0, which zeroes both parts.
        const float f = g > 0.0f ? s / g : 1.0f;
        if (!c.weights) {
          c.out[i] = GradPair{d * f, f};
        } else if (w == 0.0f) {
          c.out[i] = GradPair{0.0f, 0.0f};
        } else {
          c.out[i] = GradPair{f * (d * w), f * w};
        }
      }
    }
  });
}

std::vector<float> AbsoluteError::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = static_cast<std::size_t>(n_outputs_);
  const std::size_t rows = static_cast<std::size_t>(info.n_rows);
  if (info.weights) {
    double total = 0.0;
    for (float w : *info.weights) total += w;
    // A total weight within 1e-6 of zero gives zero margins, matching the all-zero scales
    // residual_scales returns for that case.
    if (std::fabs(total) < 1e-6) return std::vector<float>(k, 0.0f);
  } else if (rows == 0) {
    return std::vector<float>(k, 0.0f);
  }
  // The gradient below reads a rows x K label matrix; a dataset that does not hold one gets
  // no estimate (the driver refuses NaN) rather than a read past its labels.
  bool fits = info.labels.has_value() && info.n_targets == n_outputs_;
  try {
    info.check_layout();
  } catch (const TervaneError&) {
    fits = false;
  }
  // One NaN per output signals that no estimate was made.
  if (!fits) return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());

  const std::span<const float> labels = *info.labels;
  std::vector<float> means(k);
  std::vector<float> column(rows);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t r = 0; r < rows; ++r) column[r] = labels[r * k + j];
    // label_mean is applied column by column, copying column j out of the row-major rows x K
    // matrix first.
    means[j] = static_cast<float>(label_mean(column, info.weights));
  }
  // Every row starts at the column means, so the gradient below is the gradient at a constant
  // model.
  std::vector<float> margins(rows * k);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < k; ++j) margins[r * k + j] = means[j];
  }
  std::vector<GradPair> cells(rows * k);
  // The gradient call recomputes the residual scales from these mean margins before filling the
  // cells.
  gradient(margins, labels, info.weights, cells);
  // fit_stump reduces the rows x K cells to one step per output. The step is added to the mean, so
  // the estimate is the mean refined by one boosting step.
  const std::vector<float> step = fit_stump(cells, k);
  for (std::size_t j = 0; j < k; ++j) means[j] += step[j];
  return means;
}

void AbsoluteError::validate_info(const data::MetaInfo& info) const {
  // A dataset without labels counts as one label column.
  const std::uint64_t columns = info.labels ? info.n_targets : 1;
  if (columns != n_outputs_) refuse_label_columns(columns, n_outputs_);
}

metric::EvalMetric AbsoluteError::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::Mae);
}

}  // namespace tervane::objective

