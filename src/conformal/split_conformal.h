#pragma once
// Split conformal prediction: intervals [f(x) - Q, f(x) + Q] around a single-output model,
// Q the conformal quantile of the absolute residuals on a labelled calibration set.
#include <cstdint>
#include <memory>
#include <vector>

#include "conformal/quantile.h"

namespace tervane::data {
class DMatrix;
}
namespace tervane::model {
class BoostedModel;
}

namespace tervane::conformal {

// A model shared with its other holders, never copied.
using SharedModel = std::shared_ptr<const model::BoostedModel>;

// Refuses an alpha outside (0, 1), NaN included.
void check_alpha(double alpha);

struct SplitConformal {
  SharedModel model;
  double alpha = 0.0;
  std::uint64_t n_calibration = 0;
  double half_width = 0.0;  // +inf when the calibration set is too small for alpha

  static SplitConformal calibrate(SharedModel model, const data::DMatrix& calibration, double alpha);
  // One interval per row, ends rounded outward; unbounded when half_width is +inf.
  std::vector<Interval<float>> predict_interval(const data::DMatrix& data) const;
};

}  // namespace tervane::conformal
