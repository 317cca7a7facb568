#pragma once
// Kernel-ridge inference of a Boulevard EBM. Each stage is a Boulevard average of its
// terms' trees, hence a kernel-ridge smoother with its centred term kernel (term_kernel.h),
// ridge lambda = 1 / learning_rate and scale = (learning_rate + 1) / learning_rate; the pair
// stage smooths what the main stage leaves, so its weights are pulled back through the main
// stage by P(v) = v - scale (K~_0 + lambda I)^-1 K_0 v. A row's weight vector over the
// training labels is w(x) = 1/n + scale (A_0(x) + P(A_1(x))), A_s(x) = (K~_s + lambda I)^-1
// k_s(x), and sigma |w(x)| is the standard error of its prediction.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "ebm/term_grid.h"
#include "inference/boulevard.h"
#include "inference/solver.h"
#include "inference/term_kernel.h"

namespace tervane::inference {

struct EbmStage {
  TermKernel kernel;
  RidgeSolver solver;
};

struct TermBands {
  ebm::TermShape shape;
  std::vector<double> standard_errors, lower, upper;  // per shape cell
};

class EbmInference {
 public:
  static EbmInference fit(std::shared_ptr<const model::BoostedModel> model, const data::DMatrix& train,
                          const NoiseVariance& noise, const KernelSolver& solver);

  // |w(x)|^2 of every row, in 32-row blocks run in parallel.
  std::vector<double> prediction_norms(const data::DMatrix& data) const;
  std::vector<Bounds> confidence_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<Bounds> prediction_intervals(const data::DMatrix& data, double alpha) const;
  // One standard error per row of `data` of the term's shape value there.
  std::vector<double> term_standard_errors(std::uint64_t term, const data::DMatrix& data) const;
  std::vector<double> cell_standard_errors(std::uint64_t term, std::span<const std::uint64_t> cells) const;
  // The term's shape with pointwise bands of z(alpha) standard errors.
  TermBands term_bands(std::uint64_t term, double alpha) const;
  // Every whole n-vector v of `block` (b of them) becomes P(v).
  void through_first_stage(std::span<double> block, std::uint64_t b) const;

  double noise_variance() const noexcept { return noise_variance_; }
  double lambda() const noexcept { return lambda_; }
  double scale() const noexcept { return scale_; }
  std::uint64_t n_rows() const noexcept { return n_rows_; }
  const std::vector<EbmStage>& stages() const noexcept { return stages_; }

 private:
  void check_term(std::uint64_t term) const;
  std::vector<Bounds> intervals(const data::DMatrix& data, double alpha, bool prediction) const;

  std::vector<EbmStage> stages_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> term_stage_;  // (stage, position)
  std::shared_ptr<const model::BoostedModel> model_;
  double lambda_ = 1.0;
  double scale_ = 2.0;
  std::uint64_t n_rows_ = 0;
  double noise_variance_ = 1.0;
};

}  // namespace tervane::inference
