#pragma once
// Accelerated failure time ("survival:aft"): the margin is the location of log(time)
// under a normal, logistic or extreme-value error with scale sigma, and each row's time
// is known exactly or only as an interval [lower, upper] (censored).
#include <cstdint>
#include <span>
#include <vector>

#include "objective/loss.h"

namespace tervane::objective {
namespace aft {

// The error distributions as functions of the standardised value z: density f, its
// first and second derivatives, and the distribution function F. Where an exponential
// overflows the values take their limits (f = f' = f'' = 0, F = 1).
struct Normal {
  static double pdf(double z);
  // (1 + erf(z / sqrt 2)) / 2: exactly 1 from z = 9 (|z / sqrt 2| >= 6).
  static double cdf(double z);
  static double grad_pdf(double z);
  static double hess_pdf(double z);
};

struct Logistic {
  static double pdf(double z);
  static double cdf(double z);
  static double grad_pdf(double z);
  static double hess_pdf(double z);
};

struct Extreme {
  static double pdf(double z);
  static double cdf(double z);
  static double grad_pdf(double z);
  static double hess_pdf(double z);
};

// Negative log-likelihood of one row's interval, floored at -ln(1e-12) ~ 27.631.
double interval_nloglik(AftDistribution distribution, float sigma, float margin, float lower,
                        float upper);

// Refuses rows the AFT likelihood cannot read (InvalidData on "label_bounds"): a finite
// upper bound below 0, and a lower bound above a finite upper bound. A lower bound <= 0
// stays left-censored and an infinite upper bound right-censored.
void check_bounds(std::span<const float> lower, std::span<const float> upper);
// The same for labels read as exact times: a label below 0.
void check_exact_times(std::span<const float> labels);

}  // namespace aft

// The gradient of every row for its interval, into `out` (one cell per row). Serial below
// 8192 cells or on one thread, else parallel in tasks of at least 4096 rows. Panics when
// an input is shorter than `out`.
void aft_gradient(AftDistribution distribution, float sigma, std::span<const float> preds,
                  std::span<const float> lower, std::span<const float> upper, Weights weights,
                  std::span<GradPair> out);

class AftLoss final : public Loss {
 public:
  AftLoss(float sigma, AftDistribution distribution)
      : sigma_(sigma), distribution_(distribution) {}

  std::string name() const override { return "survival:aft"; }
  std::uint64_t n_outputs() const override { return 1; }
  // The labels serve as both bounds (exact times).
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The info's bounds when present, else its labels as both bounds.
  void gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  void probs_to_margins(std::span<float> values) const override;
  // ln 0.5 whatever the data.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_base_score(double base_score) const override;
  void validate_info(const data::MetaInfo& info) const override;
  bool requires_labels() const override { return false; }
  metric::EvalMetric default_metric() const override;

 private:
  float sigma_;
  AftDistribution distribution_;
};

}  // namespace tervane::objective
