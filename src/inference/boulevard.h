#pragma once
// Kernel-ridge inference of a Boulevard model. In its limit a Boulevard fit predicts
// mu + scale k(x)^T (K + lambda I)^-1 (y - mu 1): a linear smoother of the training labels
// with the leaf kernel of its trees (kernel.h), lambda = 1/a and scale = b/a, where
//   a = K - 1, b = K             for K = num_parallel_tree > 1,
//   a = learning_rate (1 - dropout), b = a + 1   otherwise,
// and mu the label mean when the intercept came from the labels. The weight vector of a
// row x over the training labels is w(x) = scale A(x) + c(x) 1 with A(x) = (K~ + lambda I)^-1
// k(x), s(x) = 1^T A(x) and c(x) = (1 - scale s(x)) / n (0 without a label intercept);
// sigma |w(x)| is the standard error of the prediction at x.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "conformal/quantile.h"
#include "data/dmatrix.h"
#include "inference/kernel.h"
#include "inference/solver.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::inference {

// Where the noise variance sigma^2 comes from.
struct NoiseVariance {
  // The model's mean squared residual on these labelled rows, also kept for calibration.
  struct Holdout {
    std::shared_ptr<const data::DMatrix> rows;
  };
  struct Known {
    double value = 0.0;
  };
  // The model's mean squared residual on its training rows.
  struct Train {};
  std::variant<Holdout, Known, Train> source;
};

using Bounds = conformal::Interval<double>;

// Dataset checks in order, each error naming `name`: no rows, a column count other than
// the model's features, (with needs_labels) no labels or more than one label column, row
// weights other than 1, base margins.
void check_data(const model::BoostedModel& model, const data::DMatrix& data, const char* name,
                bool needs_labels);

// sigma^2 of a noise source, after checking `train`; refuses a value that is not finite
// and positive.
double fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise);

class BoulevardInference {
 public:
  static BoulevardInference fit(std::shared_ptr<const model::BoostedModel> model, const data::DMatrix& train,
                                const NoiseVariance& noise, const KernelSolver& solver);

  // |w(x)|^2 of every row (never negative or NaN), in 32-row blocks run in parallel.
  std::vector<double> weight_norms(const data::DMatrix& data) const;
  // The weight norms of one block from its rows' leaf nodes (rows x trees, row-major).
  std::vector<double> block_norms(std::span<const std::uint32_t> leaf_nodes, std::uint64_t rows) const;

  // p(x) -/+ z sigma sqrt(norm), z sqrt(sigma^2 (norm + 1)), z sqrt(2 sigma^2 norm), with z
  // the normal quantile at 1 - alpha/2.
  std::vector<Bounds> confidence_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<Bounds> prediction_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<Bounds> reproduction_intervals(const data::DMatrix& data, double alpha) const;
  // Prediction intervals widened or narrowed about their midpoints by the conformal
  // quantile of the holdout rows' scores |y - mid| / half-width.
  std::vector<Bounds> calibrated_prediction_intervals(const data::DMatrix& data, double alpha) const;

  double noise_variance() const noexcept { return noise_variance_; }
  double lambda() const noexcept { return lambda_; }
  double scale() const noexcept { return scale_; }
  const LeafKernel& kernel() const noexcept { return kernel_; }
  const RidgeSolver& solver() const noexcept { return solver_; }

 private:
  enum class Kind : std::uint8_t { Confidence, Prediction, Reproduction };
  std::vector<Bounds> intervals(const data::DMatrix& data, double alpha, Kind kind) const;

  LeafKernel kernel_;
  RidgeSolver solver_;
  // Nystrom: per leaf the sum of its training rows' features (leaves x rank), so that
  // Z^T k(x) is the weighted sum of one row per tree; empty when there are more leaves than
  // training rows, where Z^T k(x) is accumulated over the training rows instead.
  std::vector<double> leaf_features_;
  std::shared_ptr<const model::BoostedModel> model_;
  double lambda_ = 1.0;
  double scale_ = 1.0;
  double noise_variance_ = 1.0;
  std::shared_ptr<const data::DMatrix> holdout_;
  bool intercept_from_labels_ = false;
};

}  // namespace tervane::inference
