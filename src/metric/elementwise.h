#pragma once
// The element-wise metrics: every prediction cell against its label cell, reduced to a
// weighted mean (a root mean for rmse and rmsle). NaN when the counts do not fit, 0 for
// no cells or a weight sum that is not above 0.
#include <string>

#include "metric/metric.h"

namespace tervane::metric {

class Rmse final : public CellMetric {
 public:
  std::string_view name() const override { return "rmse"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

class Mae final : public CellMetric {
 public:
  std::string_view name() const override { return "mae"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

// No clamp: predictions or labels below -1 give NaN.
class Rmsle final : public CellMetric {
 public:
  std::string_view name() const override { return "rmsle"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

// The label is the denominator, unguarded: a label of 0 gives inf or NaN.
class Mape final : public CellMetric {
 public:
  std::string_view name() const override { return "mape"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

class PseudoHuberError final : public CellMetric {
 public:
  explicit PseudoHuberError(float slope) : slope_(slope) {}
  std::string_view name() const override { return "mphe"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;

 private:
  float slope_;
};

class LogLoss final : public CellMetric {
 public:
  std::string_view name() const override { return "logloss"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

// Share of cells on the wrong side of 0.5.
class ErrorRate final : public CellMetric {
 public:
  std::string_view name() const override { return "error"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

class PoissonNLogLik final : public CellMetric {
 public:
  std::string_view name() const override { return "poisson-nloglik"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

class GammaNLogLik final : public CellMetric {
 public:
  std::string_view name() const override { return "gamma-nloglik"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;
};

class TweedieNLogLik final : public CellMetric {
 public:
  TweedieNLogLik(std::string name, double rho) : name_(std::move(name)), rho_(rho) {}
  std::string_view name() const override { return name_; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights& weights) const override;

 private:
  std::string name_;
  double rho_;
};

}  // namespace tervane::metric
