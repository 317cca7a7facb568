/*
 * Fits and evaluates interval estimates for a model trained with the Boulevard booster. fit checks
 * the training data, estimates the noise variance, derives lambda and the scale from the booster
 * settings, and builds the leaf kernel over the training rows plus a ridge solver on it.
 * weight_norms maps new rows to their leaves, and block_norms turns each block of rows into the
 * squared norm of its weight vector over the training rows, either exactly or through the Nystrom
 * form. intervals scales those norms by the noise variance and a normal quantile around the
 * model's predictions. calibrated_prediction_intervals then rescales the prediction intervals by a
 * conformal quantile of holdout scores.
 */
#include "inference/boulevard.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error.h"
#include "inference/dense_kernels.h"
#include "inference/linalg.h"
#include "model/model.h"
#include "objective/distributional/special.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::inference {
namespace {

// Rows per block in weight_norms; each parallel task computes one block's norms together.
constexpr std::uint64_t kBlockRows = 32;

void check_rows(const model::BoostedModel& model, const data::DMatrix& data, const char* name) {
  if (data.n_rows() == 0) throw TervaneError::empty_dataset(name);
  if (data.n_cols() != model.n_features)
    throw TervaneError::dimension_mismatch(name, model.n_features, data.n_cols());
}

// Rejects any weight other than 1 and any base margin. A matrix with no weight vector passes.
void check_meta(const data::DMatrix& data, const char* name) {
  if (const auto& w = data.weights(); w && std::any_of(w->begin(), w->end(), [](float v) { return v != 1.0f; })) {
    throw TervaneError::invalid_data(
        name, "row weights other than 1 are not supported: Boulevard inference assumes equal noise per row");
  }
  if (data.base_margin()) {
    throw TervaneError::invalid_data(name, "base margins are not supported by Boulevard inference");
  }
}

// Mean squared residual of the model's default prediction on labelled rows.
double mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& rows) {
  // Divides by the label count; check_data's one-label-column rule makes that the row count.
  const model::Predictions<float> p = model.predict(rows, model::Iterations::best());
  const std::vector<float>& y = *rows.labels();
  const std::size_t m = y.size();
  const std::size_t len = std::min(m, p.values.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double d = static_cast<double>(y[i]) - static_cast<double>(p.values[i]);
    sum += d * d;
  }
  return sum / static_cast<double>(m);
}

// (lower + upper) / 2 without overflowing near the largest finite f64.
double midpoint(const Bounds& b) {
  // Two values each at most half the maximum cannot overflow when added; otherwise each is halved
  // first. Example: lower = upper = 1.5e308 would sum to infinity, but halving first returns
  // 1.5e308.
  constexpr double kHalfMax = std::numeric_limits<double>::max() / 2.0;
  if (std::fabs(b.lower) <= kHalfMax && std::fabs(b.upper) <= kHalfMax) return (b.lower + b.upper) / 2.0;
  return b.lower / 2.0 + b.upper / 2.0;
}

// The inner-product order of the dense routines, for sums too.
double lane_sum(std::span<const double> x, std::span<const double> ones) {
  // ones must be at least as long as x; block_norms sizes it to max(n, rank).
  return linalg::dot(x, ones.first(x.size()));
}

// Sum over each leaf's training rows (ascending) of their feature rows, one 64-column slice
// of the features at a time: a block of rows stays in cache while every tree adds it to its
// leaves, so the features stream through memory once and one tree's leaf sums stay close.
std::vector<double> leaf_feature_sums(const LeafKernel& kernel, const RidgeSolver& solver) {
  // Runs in parallel over 64-column slices, so each task writes only its own columns of out and no
  // two tasks share a cell. Example: rank 150 gives slices of 64, 64 and 22 columns. out holds one
  // rank-wide row per leaf, indexed by the leaf number row_leaf returns.
  constexpr std::uint64_t kSlice = 64;
  constexpr std::uint64_t kRowBlock = 256;
  const std::uint64_t r = solver.rank;
  const std::uint64_t n = kernel.n_rows();
  const std::uint64_t t = kernel.n_trees();
  const std::uint64_t leaves = kernel.n_leaves();
  std::vector<double> out(leaves * r, 0.0);
  parallel::parallel_for(0, (r + kSlice - 1) / kSlice, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t g = lo; g < hi; ++g) {
      const std::uint64_t c0 = g * kSlice;
      const std::uint64_t w = std::min(kSlice, r - c0);
      for (std::uint64_t j0 = 0; j0 < n; j0 += kRowBlock) {
        const std::uint64_t j1 = std::min(n, j0 + kRowBlock);
        for (std::uint64_t tr = 0; tr < t; ++tr) {
          for (std::uint64_t j = j0; j < j1; ++j) {
            kernels::axpy(1.0, solver.feature_matrix.data() + j * r + c0,
                          out.data() + std::uint64_t{kernel.row_leaf(j, tr)} * r + c0, w);
          }
        }
      }
    }
  });
  return out;
}

}  // namespace

// Requires exactly one label column only when labels are needed; the row and metadata checks
// always run.
void check_data(const model::BoostedModel& model, const data::DMatrix& data, const char* name,
                bool needs_labels) {
  check_rows(model, data, name);
  if (needs_labels) {
    if (!data.labels()) throw TervaneError::invalid_data(name, "needs labels");
    if (data.n_targets() != 1) throw TervaneError::invalid_data(name, "needs one label column");
  }
  check_meta(data, name);
}

// Training rows need labels only when the noise comes from their residuals. The variance is the
// Known value, the holdout rows' mean squared residual, or the training rows' mean squared
// residual.
double fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise) {
  check_data(model, train, "train", std::holds_alternative<NoiseVariance::Train>(noise.source));
  double variance = 0.0;
  if (const auto* known = std::get_if<NoiseVariance::Known>(&noise.source)) {
    variance = known->value;
  } else if (const auto* holdout = std::get_if<NoiseVariance::Holdout>(&noise.source)) {
    TERVANE_CHECK(holdout->rows != nullptr, "holdout noise without rows");
    check_data(model, *holdout->rows, "holdout", true);
    variance = mean_squared_residual(model, *holdout->rows);
  } else {
    variance = mean_squared_residual(model, train);
  }
  // The negated test also rejects NaN.
  if (!(std::isfinite(variance) && variance > 0.0)) {
    throw TervaneError::invalid_parameter(
        "noise", fmt::format("the noise variance must be finite and > 0, got {}", text::format_f64(variance)));
  }
  return variance;
}

BoulevardInference BoulevardInference::fit(std::shared_ptr<const model::BoostedModel> model,
                                           const data::DMatrix& train, const NoiseVariance& noise,
                                           const KernelSolver& solver) {
  TERVANE_CHECK(model != nullptr, "Boulevard inference without a model");
  const model::BoostedModel& m = *model;
  if (!m.boulevard) {
    throw TervaneError::incompatible_model("model", "not a Boulevard fit: train it with `booster = boulevard`");
  }
  if (m.trees().empty()) {
    throw TervaneError::incompatible_model("model",
                                           "has no trees (trained for 0 rounds), so its leaf kernel has no rows");
  }
  const BoulevardInfo& info = *m.boulevard;
  BoulevardInference out;
  out.noise_variance_ = fit_noise(m, train, noise);

  double a = 0.0;
  double b = 0.0;
  // With P > 1 parallel trees, a = P - 1 and b = P. Otherwise a = learning_rate * (1 - dropout)
  // and b = a + 1. Then lambda = 1 / a and scale = b / a. Example: learning rate 0.5 with no
  // dropout gives a = 0.5, b = 1.5, lambda = 2, scale = 3. Four parallel trees give lambda = 1/3
  // and scale = 4/3.
  if (m.num_parallel_tree > 1) {
    a = static_cast<double>(m.num_parallel_tree - 1);
    b = static_cast<double>(m.num_parallel_tree);
  } else {
    a = info.learning_rate * (1.0 - info.dropout);
    b = a + 1.0;
  }
  out.lambda_ = 1.0 / a;
  out.scale_ = b / a;

  // Uses all iterations, not the best, because the kernel covers every tree. The width check
  // ensures each row has one leaf per tree.
  const model::Predictions<std::uint32_t> leaves = m.predict_leaf(train, model::Iterations::all());
  TERVANE_CHECK(leaves.width == m.trees().size(), "Boulevard inference: leaf prediction missed trees");
  out.kernel_ = LeafKernel::build(m, leaves.values, train.n_rows(), info.reg_lambda / info.subsample);
  out.solver_ = RidgeSolver::build(out.kernel_, out.lambda_, solver);
  // Per-leaf feature sums are kept only in the Nystrom form and only when leaves do not outnumber
  // training rows. block_norms then builds its projections from them instead of from a full b x n
  // kernel block.
  if (out.solver_.form == RidgeSolver::Form::Nystrom && out.kernel_.n_leaves() <= out.kernel_.n_rows())
    out.leaf_features_ = leaf_feature_sums(out.kernel_, out.solver_);
  // Holdout rows are kept by pointer for calibrated_prediction_intervals.
  if (const auto* holdout = std::get_if<NoiseVariance::Holdout>(&noise.source)) out.holdout_ = holdout->rows;
  out.intercept_from_labels_ = info.intercept_from_labels;
  out.model_ = std::move(model);
  return out;
}

// Leaf nodes are row-major with t per row, so block c's nodes start at first * t. Each task writes
// its blocks' norms into disjoint ranges of out.
std::vector<double> BoulevardInference::weight_norms(const data::DMatrix& data) const {
  check_rows(*model_, data, "data");
  check_meta(data, "data");
  const model::Predictions<std::uint32_t> leaves = model_->predict_leaf(data, model::Iterations::all());
  const std::uint64_t t = leaves.width;
  TERVANE_CHECK(t == kernel_.n_trees(), "weight norms: leaf prediction missed trees");
  const std::uint64_t rows = data.n_rows();
  std::vector<double> out(rows);
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  parallel::parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c) {
      const std::uint64_t first = c * kBlockRows;
      const std::uint64_t b = std::min(kBlockRows, rows - first);
      const std::vector<double> norms =
          block_norms(std::span<const std::uint32_t>(leaves.values).subspan(first * t, b * t), b);
      std::copy(norms.begin(), norms.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
    }
  });
  return out;
}

// For each row q of the block, s[q] = 1^T u and uu[q] = |u|^2, where u is q's weight vector over
// the n training rows. The final loop combines the two into the row's norm.
std::vector<double> BoulevardInference::block_norms(std::span<const std::uint32_t> leaf_nodes,
                                                    std::uint64_t b) const {
  const std::uint64_t n = kernel_.n_rows();
  const std::uint64_t t = kernel_.n_trees();
  const double lambda = lambda_;
  const double gamma = scale_;
  // At least n long, the length of every kernel row summed with lane_sum.
  const std::vector<double> ones(std::max(n, solver_.rank), 1.0);
  // Kernel rows are built one at a time into `row` unless the whole b x n block is needed.
  std::vector<double> row(n);
  const auto kernel_row = [&](std::uint64_t q, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    kernel_.add_leaf_nodes(leaf_nodes.subspan(q * t, t), out);
  };

  std::vector<double> s(b);
  std::vector<double> uu(b);
  switch (solver_.form) {
    case RidgeSolver::Form::Exact: {
      // U = (K + lambda I)^-1 K_b^T, the b kernel rows as the columns of one block.
      std::vector<double> u(n * b);
      // Kernel rows are written as columns, u[j * b + q], so the two triangular solves with the
      // stored factor handle all b right-hand sides at once.
      for (std::uint64_t q = 0; q < b; ++q) {
        kernel_row(q, row);
        for (std::uint64_t j = 0; j < n; ++j) u[j * b + q] = row[j];
      }
      linalg::forward_solve(solver_.factor, n, u, b);
      linalg::backward_solve(solver_.factor, n, u, b);
      for (std::uint64_t q = 0; q < b; ++q) {
        for (std::uint64_t j = 0; j < n; ++j) row[j] = u[j * b + q];
        uu[q] = linalg::dot(row, row);
        s[q] = lane_sum(row, ones);
      }
      break;
    }
    case RidgeSolver::Form::Nystrom: {
      // With G = Z^T Z + lambda I, p = Z^T k and x = G^-1 p: u = (k - Z x) / lambda, so
      // 1^T u = (1^T k - s^T x) / lambda and |u|^2 = (k.k - p.x - lambda x.x) / lambda^2.
      const std::uint64_t r = solver_.rank;
      std::vector<double> p(b * r, 0.0);
      std::vector<double> ksum(b);
      std::vector<double> kk(b);
      // Without leaf sums, the b kernel rows are formed in full and projected onto the feature
      // matrix in one product. With them, each row's projection is the weighted sum of its leaves'
      // feature sums, one leaf per tree, skipping zero weights, so no b x n block is allocated.
      if (leaf_features_.empty()) {
        std::vector<double> k(b * n);
        for (std::uint64_t q = 0; q < b; ++q) {
          const std::span<double> kq = std::span<double>(k).subspan(q * n, n);
          kernel_row(q, kq);
          ksum[q] = lane_sum(kq, ones);
          kk[q] = linalg::dot(kq, kq);
        }
        kernels::project_rows(k.data(), b, n, solver_.feature_matrix.data(), r, p.data());
      } else {
        for (std::uint64_t q = 0; q < b; ++q) {
          kernel_row(q, row);
          ksum[q] = lane_sum(row, ones);
          kk[q] = linalg::dot(row, row);
          for (std::uint64_t tr = 0; tr < t; ++tr) {
            const std::uint32_t leaf = kernel_.leaf_of(tr, leaf_nodes[q * t + tr]);
            const double w = kernel_.leaf_weights()[leaf];
            if (w != 0.0) kernels::axpy(w, leaf_features_.data() + std::uint64_t{leaf} * r, p.data() + q * r, r);
          }
        }
      }
      // Transposed into r x b, so the solves again treat the b projections as right-hand sides.
      std::vector<double> x(r * b);
      for (std::uint64_t q = 0; q < b; ++q)
        for (std::uint64_t c = 0; c < r; ++c) x[c * b + q] = p[q * r + c];
      linalg::forward_solve(solver_.factor, r, x, b);
      linalg::backward_solve(solver_.factor, r, x, b);
      std::vector<double> xq(r);
      for (std::uint64_t q = 0; q < b; ++q) {
        for (std::uint64_t c = 0; c < r; ++c) xq[c] = x[c * b + q];
        const std::span<const double> pq = std::span<const double>(p).subspan(q * r, r);
        s[q] = (ksum[q] - linalg::dot(solver_.feature_sums, xq)) / lambda;
        uu[q] = (kk[q] - linalg::dot(pq, xq) - lambda * linalg::dot(xq, xq)) / (lambda * lambda);
      }
      break;
    }
  }

  std::vector<double> out(b);
  const double nd = static_cast<double>(n);
  for (std::uint64_t q = 0; q < b; ++q) {
    // Computes |gamma u + v 1|^2 = gamma^2 |u|^2 + 2 gamma v (1^T u) + n v^2. Here v = (1 - gamma
    // s) / n when the intercept comes from the labels, and 0 otherwise.
    const double v = intercept_from_labels_ ? (1.0 - gamma * s[q]) / nd : 0.0;
    const double norm = gamma * gamma * uu[q] + 2.0 * gamma * v * s[q] + nd * v * v;
    out[q] = norm >= 0.0 ? norm : 0.0;  // NaN too
  }
  return out;
}

// alpha is formatted before the range check so the error message can show it. z is the normal
// quantile at 1 - alpha / 2; example: alpha = 0.05 gives about 1.96.
std::vector<Bounds> BoulevardInference::intervals(const data::DMatrix& data, double alpha, Kind kind) const {
  const std::string shown = text::format_f64(alpha);
  if (!(alpha > 0.0 && alpha < 1.0))
    throw TervaneError::invalid_parameter("alpha", fmt::format("must be in (0, 1), got {}", shown));
  const double z = objective::special::norm_ppf(alpha * -0.5 + 1.0);
  const std::vector<double> norms = weight_norms(data);
  const model::Predictions<float> p = model_->predict(data, model::Iterations::best());
  const double var = noise_variance_;
  const std::size_t len = std::min(norms.size(), p.values.size());
  std::vector<Bounds> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    double h = 0.0;
    // Half-widths: confidence is z * sqrt(var * norm); prediction adds one noise variance, z *
    // sqrt(var * (norm + 1)); reproduction doubles the variance, z * sqrt(2 var * norm). Example
    // with var = 4, norm = 0.25, z = 2: 2, about 4.47, and about 2.83.
    switch (kind) {
      case Kind::Confidence:
        h = z * std::sqrt(var * norms[i]);
        break;
      case Kind::Prediction:
        h = z * std::sqrt(var * (norms[i] + 1.0));
        break;
      case Kind::Reproduction:
        h = z * std::sqrt((var + var) * norms[i]);
        break;
    }
    const double pi = static_cast<double>(p.values[i]);
    out[i] = {pi - h, pi + h};
  }
  return out;
}

std::vector<Bounds> BoulevardInference::confidence_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, Kind::Confidence);
}

std::vector<Bounds> BoulevardInference::prediction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, Kind::Prediction);
}

std::vector<Bounds> BoulevardInference::reproduction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, Kind::Reproduction);
}

std::vector<Bounds> BoulevardInference::calibrated_prediction_intervals(const data::DMatrix& data,
                                                                         double alpha) const {
  // Needs the holdout rows kept by fit; their labels score how far the holdout prediction
  // intervals miss.
  if (!holdout_) {
    throw TervaneError::invalid_parameter("noise", "calibrated intervals need `NoiseVariance::Holdout` rows");
  }
  const std::vector<Bounds> h = prediction_intervals(*holdout_, alpha);
  const std::vector<float>& y = *holdout_->labels();
  std::vector<double> scores(std::min(y.size(), h.size()));
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // The score is the label's distance from the interval's midpoint measured in half-widths. The
    // half-width is floored at the smallest positive normal double to avoid dividing by zero.
    // Example: interval [1, 3] with label 4 scores 2.
    const double half = (h[i].upper - h[i].lower) / 2.0;
    scores[i] = std::fabs(static_cast<double>(y[i]) - midpoint(h[i])) /
                std::max(half, std::numeric_limits<double>::min());
  }
  // Each new prediction interval keeps its midpoint and has its half-width multiplied by the
  // conformal quantile q. A half-width that is not finite, NaN included, widens the interval to
  // the whole real line.
  const double q = conformal::conformal_quantile(scores, alpha);
  std::vector<Bounds> out = prediction_intervals(data, alpha);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (Bounds& b : out) {
    const double mid = midpoint(b);
    const double half = q * ((b.upper - b.lower) / 2.0);
    b = std::isfinite(half) ? Bounds{mid - half, mid + half} : Bounds{-kInf, kInf};
  }
  return out;
}

}  // namespace tervane::inference
