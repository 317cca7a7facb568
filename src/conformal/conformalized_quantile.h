#pragma once
// Conformalized quantile regression: a band [q_lo(x), q_hi(x)] from quantile predictions,
// widened (or narrowed, when Q < 0) to [q_lo(x) - Q, q_hi(x) + Q] with Q the conformal
// quantile of the signed distances of calibration labels outside the band.
#include <cstdint>
#include <variant>
#include <vector>

#include "conformal/quantile.h"
#include "conformal/split_conformal.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::conformal {

// Where a band's two ends come from.
struct QuantileBand {
  // A lower and an upper single-output model.
  struct TwoModels {
    SharedModel lower;
    SharedModel upper;
  };
  // Two outputs of one model.
  struct Outputs {
    SharedModel model;
    std::uint64_t lower_output = 0;
    std::uint64_t upper_output = 0;
  };
  // Two quantile levels of a dist:* model's predictive distributions.
  struct Distribution {
    SharedModel model;
    double lower_level = 0.0;
    double upper_level = 0.0;
  };
  std::variant<TwoModels, Outputs, Distribution> form;

  // The checks of predict, without building the band.
  void check(const data::DMatrix& data) const;
  // One (lower, upper) pair per row; refuses non-finite ends.
  std::vector<Interval<float>> predict(const data::DMatrix& data) const;
};

struct ConformalizedQuantile {
  QuantileBand band;
  double alpha = 0.0;
  std::uint64_t n_calibration = 0;
  double correction = 0.0;  // +inf when the calibration set is too small for alpha

  static ConformalizedQuantile calibrate_band(QuantileBand band, const data::DMatrix& calibration, double alpha);
  // The outputs form, after checking both indices against the model.
  static ConformalizedQuantile calibrate_outputs(SharedModel model, std::uint64_t lower_output,
                                                 std::uint64_t upper_output, const data::DMatrix& calibration,
                                                 double alpha);
  // One interval per row, ends rounded outward; unbounded when correction is +inf. A
  // negative correction can invert an interval, which is kept as it is.
  std::vector<Interval<float>> predict_interval(const data::DMatrix& data) const;
};

}  // namespace tervane::conformal
