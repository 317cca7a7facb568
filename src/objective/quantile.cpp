/*
 * Implements the multi-level quantile and expectile losses, each predicting K values per row for
 * the K levels given at construction. The double levels are kept for the default metric, and their
 * float32 rounding is used in all arithmetic. Gradients first check that predictions and output
 * are rows x K, then fill cells chunk by chunk through multi_output_cells. Each pred_transform
 * makes a row's K predictions non-decreasing.
 */
#include "objective/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "objective/absolute.h"
#include "objective/classification.h"
#include "objective/elementwise.h"
#include "panic.h"

namespace tervane::objective {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> narrow(const std::vector<double>& values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

// One label per row and K cells per row in predictions and output; the per-level scales
// walk every row before the driver, so a mismatch must stop here.
void check_levels_shape(std::span<const float> preds, std::span<const float> labels,
                        const Weights& weights, std::span<GradPair> out, std::size_t k) {
  std::size_t cells;
  // The product is checked for overflow before rows x K is compared; weights may be longer than
  // the labels but not shorter.
  TERVANE_CHECK(!__builtin_mul_overflow(labels.size(), k, &cells) && preds.size() == cells &&
                    out.size() == cells && (!weights || weights->size() >= labels.size()),
                "level predictions and cells must be rows x levels");
}

void validate_one_label_column(const data::MetaInfo& info) {
  // Labels with any column count other than one go to refuse_label_columns; a dataset without
  // labels passes.
  if (info.labels && info.n_targets != 1) refuse_label_columns(info.n_targets, 1);
}

// Split at zero so exp only sees a non-positive argument and cannot overflow: softplus(50) is
// computed as 50 + log1p(exp(-50)) rather than log(1 + exp(50)).
float softplus(float x) { return x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// Stable ascending order of the labels; a comparison with NaN counts as equal.
std::vector<std::size_t> stable_order(std::span<const float> labels) {
  std::vector<std::size_t> order(labels.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
  return order;
}

}  // namespace

// ---- Quantile -----------------------------------------------------------------------------

Quantile::Quantile(std::vector<double> alphas)
    : alphas_(std::move(alphas)), alphas_f32_(narrow(alphas_)) {
  TERVANE_CHECK(!alphas_.empty(), "quantile objective needs at least one level");
}

void Quantile::gradient(std::span<const float> preds, std::span<const float> labels,
                        Weights weights, std::span<GradPair> out) const {
  const std::size_t k = alphas_f32_.size();
  check_levels_shape(preds, labels, weights, out, k);
  const std::size_t rows = labels.size();
  double weight_sum = static_cast<double>(rows);
  if (weights) {
    weight_sum = -0.0;
    for (float w : *weights) weight_sum += w;
  }
  const std::vector<float> scales = residual_scales(preds, labels, weights, k, rows, 0, weight_sum);
  const std::vector<float>& alphas = alphas_f32_;
  multi_output_cells(k, preds, labels, weights, out, [&](const RowChunk& c) {
    check_cells(c, k, 1);
    for (std::size_t r = 0; r < c.rows; ++r) {
      GradPair* cell = c.out.data() + r * k;
      const float y = c.labels[r];
      const float w = c.weights ? (*c.weights)[r] : 1.0f;
      if (c.weights && w == 0.0f) {
        std::fill(cell, cell + k, GradPair{0.0f, 0.0f});
        continue;
      }
      for (std::size_t j = 0; j < k; ++j) {
        const float s = scales[j];
        // A level whose scale is zero, negative or NaN contributes nothing for any row.
        if (!(s > 0.0f)) {
          cell[j] = GradPair{0.0f, 0.0f};
          continue;
        }
        // g is the residual in units of the level's scale. tanh(g) smooths the pinball slope, so
        // the gradient runs from -w*s*alpha far below the label to w*s*(1 - alpha) far above it,
        // and is 0 at g = 0 for alpha 0.5.
        const float g = (c.preds[r * k + j] - y) / (s * 0.04f);
        const float h = std::tanh(g);
        const float ratio = h / g;
        // At g = 0, tanh(g)/g is 0/0, so its limit 1 is used directly; elsewhere the ratio is
        // floored at 3e-4 so the hessian stays positive far from the label.
        const float curve = g == 0.0f ? 12.5f : (ratio > 3e-4f ? ratio : 3e-4f) * 12.5f;
        cell[j] = GradPair{w * ((s * 0.5f) * ((h + 1.0f) - 2.0f * alphas[j])), w * curve};
      }
    }
  });
}

void Quantile::pred_transform(std::span<float> values) const {
  const std::size_t k = alphas_f32_.size();
  if (k < 2) return;
  // Rows are K consecutive values, and a trailing partial row is left as it is; with K = 3, a row
  // 3, 1, 2 becomes 1, 2, 3.
  for (std::size_t base = 0; base + k <= values.size(); base += k) {
    float* row = values.data() + base;
    // Insertion sort: a value moves left past strictly greater neighbours only, so ties
    // keep their order and NaN stays where it is.
    for (std::size_t i = 1; i < k; ++i) {
      const float v = row[i];
      std::size_t j = i;
      while (j > 0 && row[j - 1] > v) {
        row[j] = row[j - 1];
        --j;
      }
      row[j] = v;
    }
  }
}

std::vector<float> Quantile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = alphas_f32_.size();
  const std::span<const float> labels = info_labels(info);
  const std::size_t n = labels.size();
  // The weighted rule reads one weight per label; weights that do not cover the labels
  // give no estimate (the driver refuses NaN).
  if (n == 0 || (info.weights && info.weights->size() < n)) return std::vector<float>(k, kNaN);
  const std::vector<std::size_t> order = stable_order(labels);
  std::vector<float> out(k);
  if (!info.weights) {
    // Unweighted: linear interpolation between order statistics at position (n + 1) * alpha,
    // clamped to the smallest and largest label.
    const double b = static_cast<double>(n) + 1.0;
    for (std::size_t q = 0; q < k; ++q) {
      const double a = alphas_f32_[q];
      if (a <= 1.0 / b) {
        out[q] = labels[order.front()];
      } else if (a >= static_cast<double>(n) / b) {
        out[q] = labels[order.back()];
      } else {
        // For labels 1, 2, 3, 4 and alpha 0.5: b = 5, p = 2.5, j = 1, lo = 2 and gap = 1, giving
        // 2.5. The clamps keep 1 < p < n, so j + 1 never passes n - 1.
        const double p = b * a;
        const double f = std::floor(p) - 1.0;
        const auto j = static_cast<std::size_t>(f);
        const float lo = labels[order[j]];
        const float gap = labels[order[j + 1]] - lo;
        out[q] = static_cast<float>(((p - 1.0) - f) * gap + lo);
      }
    }
    return out;
  }
  const std::span<const float> weights = *info.weights;
  // Weighted: cumulative weights in label order, with the first assigned rather than added to
  // zero.
  std::vector<float> cumulative(n);
  float running = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    running = i == 0 ? weights[order[0]] : running + weights[order[i]];
    cumulative[i] = running;
  }
  for (std::size_t q = 0; q < k; ++q) {
    // Weights 1, 1, 2 in label order give cumulative 1, 2, 4; alpha 0.5 targets 2 and picks the
    // second smallest label.
    const float target = alphas_f32_[q] * cumulative.back();
    // First position at or above the target; a NaN comparison counts as at or above.
    const auto it = std::partition_point(cumulative.begin(), cumulative.end(),
                                         [target](float c) { return c < target; });
    const std::size_t i = std::min<std::size_t>(it - cumulative.begin(), n - 1);
    out[q] = labels[order[i]];
  }
  return out;
}

void Quantile::validate_info(const data::MetaInfo& info) const { validate_one_label_column(info); }

metric::EvalMetric Quantile::default_metric() const { return metric::EvalMetric::quantile(alphas_); }

// ---- Expectile ----------------------------------------------------------------------------

Expectile::Expectile(std::vector<double> alphas)
    : alphas_(std::move(alphas)), alphas_f32_(narrow(alphas_)) {
  TERVANE_CHECK(!alphas_.empty(), "expectile objective needs at least one level");
}

void Expectile::gradient(std::span<const float> preds, std::span<const float> labels,
                         Weights weights, std::span<GradPair> out) const {
  const std::size_t k = alphas_f32_.size();
  check_levels_shape(preds, labels, weights, out, k);
  const std::vector<float>& alphas = alphas_f32_;
  multi_output_cells(k, preds, labels, weights, out, [&](const RowChunk& c) {
    check_cells(c, k, 1);
    for (std::size_t r = 0; r < c.rows; ++r) {
      const float* m = c.preds.data() + r * k;
      GradPair* cell = c.out.data() + r * k;
      const float y = c.labels[r];
      const float w = c.weights ? (*c.weights)[r] : 1.0f;
      // Suffix sums over the cumulative levels, from the last level down; the cells hold
      // each level's running (G, H) until the logistic factor is applied.
      float q = m[0];
      // Level 0 is m[0], and each later level adds softplus(m[j]) + 1e-6, so no level falls below
      // its predecessor.
      for (std::size_t j = 1; j < k; ++j) {
        q += softplus(m[j]) + 1e-6f;
        cell[j].grad = q;  // the level itself for now
      }
      cell[0].grad = m[0];
      float g_sum = 0.0f;
      float h_sum = 0.0f;
      // Level j depends on m[i] for every i <= j, so the gradient for m[j] sums the residual terms
      // of levels j..K-1. Walking downward lets each cell's stored level be read before that cell
      // is overwritten.
      for (std::size_t j = k; j-- > 0;) {
        const float d = cell[j].grad - y;
        // A NaN difference takes alpha, like a negative one.
        const float a = d >= 0.0f ? 1.0f - alphas[j] : alphas[j];
        g_sum += w * (d * a);
        h_sum += w * a;
        // Chain-rule factor: softplus has the sigmoid as its derivative, and level 0 moves with
        // m[0] at slope 1; the hessian takes the factor squared.
        const float z = j == 0 ? 1.0f : sigmoid(m[j]);
        cell[j] = GradPair{g_sum * z, h_sum * z * z};
      }
    }
  });
}

void Expectile::pred_transform(std::span<float> values) const {
  const std::size_t k = alphas_f32_.size();
  if (k < 2) return;
  for (std::size_t base = 0; base + k <= values.size(); base += k) {
    float* row = values.data() + base;
    // Same mapping as the gradient's forward pass, done in place: margins 0, 0 become levels 0 and
    // about 0.693.
    float running = row[0];
    for (std::size_t j = 1; j < k; ++j) {
      running = running + (softplus(row[j]) + 1e-6f);
      row[j] = running;
    }
  }
}

void Expectile::probs_to_margins(std::span<float> values) const {
  // Inverts pred_transform from the last value down, so values[i - 1] is still a level when step i
  // reads it. log(-expm1(-a)) + a equals log(exp(a) - 1), the inverse of softplus, without
  // overflow for large a. The first value stays as it is.
  for (std::size_t i = values.size(); i-- > 1;) {
    const float diff = (values[i] - values[i - 1]) - 1e-6f;
    const float a = diff > 1e-6f ? diff : 1e-6f;  // NaN takes the floor
    values[i] = std::log(-std::expm1(-a)) + a;
  }
}

std::vector<float> Expectile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = alphas_f32_.size();
  const std::span<const float> labels = info_labels(info);
  const std::size_t n = labels.size();
  // Every row reads its weight below; weights that do not cover the labels give no estimate.
  if (info.weights && info.weights->size() < n) return std::vector<float>(k, kNaN);
  // Residuals are taken at the weighted label mean, and fit_stump's values are offsets added back
  // to it.
  const float mu = static_cast<float>(label_mean(labels, info.weights));
  std::vector<GradPair> cells(n * k);
  for (std::size_t r = 0; r < n; ++r) {
    const float w = info.weights ? (*info.weights)[r] : 1.0f;
    const float resid = mu - labels[r];
    for (std::size_t j = 0; j < k; ++j) {
      const float a = resid >= 0.0f ? 1.0f - alphas_f32_[j] : alphas_f32_[j];
      cells[r * k + j] = GradPair{w * (resid * a), w * a};
    }
  }
  std::vector<float> values = fit_stump(cells, k);
  for (float& v : values) v += mu;
  // Forcing non-decreasing levels keeps every difference non-negative before probs_to_margins
  // floors and inverts them.
  for (std::size_t j = 1; j < k; ++j) values[j] = std::fmax(values[j], values[j - 1]);
  probs_to_margins(values);
  return values;
}

void Expectile::validate_info(const data::MetaInfo& info) const { validate_one_label_column(info); }

metric::EvalMetric Expectile::default_metric() const {
  return metric::EvalMetric::expectile(alphas_);
}

}  // namespace tervane::objective
