/*
 * Builds conformalized quantile intervals from three kinds of band: two single-output models, two
 * outputs of one model, or two quantile levels of a predictive distribution. Each form is turned
 * into an Ends, which holds the predictions and strided pointers into them, so calibration and
 * prediction read each row's two ends through at(i) whatever the form. calibrate_band scores each
 * calibration label by its signed distance outside the band and keeps the conformal quantile of
 * those scores as the correction. predict_interval widens every band by that correction. When the
 * calibration set is too small for alpha, only the form's checks run and the correction is +inf.
 */
#include "conformal/conformalized_quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "conformal/calibration.h"
#include "data/dmatrix.h"
#include "error.h"
#include "model/model.h"
#include "parallel/parallel.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::conformal {
namespace {

// Rows per chunk of the elementwise loops.
constexpr std::size_t kRowChunk = 1 << 15;
// Distribution quantiles cost far more per row.
constexpr std::size_t kQuantileChunk = 1 << 12;

// The band's two ends on every row, checked: strided views into the predictions they own,
// so the loops over them read the ends in place instead of from a copied pair vector.
struct Ends {
  model::Predictions<float> first;
  model::Predictions<float> second;  // the upper model's, in the two-models form
  std::vector<Interval<float>> pairs;  // the distribution form's, built whole
  // Row i's lower end is lower[i * lower_stride]. The stride is 1 for two models, the model's
  // output count for the outputs form, and 2 for distribution pairs.
  const float* lower = nullptr;
  const float* upper = nullptr;
  std::size_t lower_stride = 0;
  std::size_t upper_stride = 0;
  std::size_t rows = 0;

  // The views point into the members: moved only, never copied.
  Ends() = default;
  // A copy would keep pointers into the source's members, so copying is refused.
  Ends(const Ends&) = delete;
  // Moving a vector keeps its heap buffer, so the pointers into pairs stay valid when an Ends is
  // returned.
  Ends(Ends&&) = default;

  Interval<float> at(std::size_t i) const { return {lower[i * lower_stride], upper[i * upper_stride]}; }
};

// One interval per row, f of each row's ends.
template <class F>
std::vector<Interval<float>> map_ends(const Ends& e, F f) {
  std::vector<Interval<float>> out(e.rows);
  parallel::parallel_for(0, e.rows, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = f(e.at(i));
  });
  return out;
}

// Quantiles at the two levels, rounded outward, then the first non-finite end in flat order
// (row i's lower end at 2i, its upper end at 2i + 1).
std::vector<Interval<float>> distribution_pairs(const QuantileBand::Distribution& d, const data::DMatrix& data) {
  const std::vector<objective::Dist> dists = d.model->predict_distribution(data, model::Iterations::best());
  std::vector<Interval<float>> out(dists.size());
  parallel::parallel_for(0, out.size(), kQuantileChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // The lower quantile is rounded down and the upper rounded up, so converting to f32 never
      // narrows the band.
      out[i] = {round_down_f32(dists[i].quantile(d.lower_level)), round_up_f32(dists[i].quantile(d.upper_level))};
    }
  });
  // The scan runs serially after the parallel fill, so the reported index is always the first bad
  // end in flat order on any thread count. For example, an infinite upper end on row 3 is reported
  // as prediction 7.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i].lower) || !std::isfinite(out[i].upper)) [[unlikely]] {
      const bool lower_bad = !std::isfinite(out[i].lower);
      const float v = lower_bad ? out[i].lower : out[i].upper;
      throw TervaneError::incompatible_model(
          "model", fmt::format("prediction {} is not finite ({})", 2 * i + (lower_bad ? 0 : 1), text::format_f32(v)));
    }
  }
  return out;
}

void check_form(const QuantileBand::TwoModels& m, const data::DMatrix& data) {
  check_single_output(*m.lower);
  check_single_output(*m.upper);
  checked_predictions(*m.lower, data, 1);
  checked_predictions(*m.upper, data, 1);
}

void check_form(const QuantileBand::Outputs& o, const data::DMatrix& data) {
  checked_predictions(*o.model, data, o.model->n_outputs);
}

void check_form(const QuantileBand::Distribution& d, const data::DMatrix& data) {
  // Only the distribution prediction is run and discarded; no quantiles are formed.
  d.model->predict_distribution(data, model::Iterations::best());
}

Ends ends_of(const QuantileBand::TwoModels& m, const data::DMatrix& data) {
  check_single_output(*m.lower);
  check_single_output(*m.upper);
  Ends e;
  e.first = checked_predictions(*m.lower, data, 1);
  e.second = checked_predictions(*m.upper, data, 1);
  e.lower = e.first.values.data();
  e.upper = e.second.values.data();
  e.lower_stride = e.upper_stride = 1;
  // rows is the shorter of the two prediction vectors, and calibrate_band then requires it to
  // equal the label count.
  e.rows = std::min(e.first.values.size(), e.second.values.size());
  return e;
}

Ends ends_of(const QuantileBand::Outputs& o, const data::DMatrix& data) {
  const std::uint64_t w = o.model->n_outputs;
  // Example: with w = 3, lower_output 0 and upper_output 2, row i's ends are values[3i] and
  // values[3i + 2].
  TERVANE_CHECK(o.lower_output < w && o.upper_output < w, "band output index past the model's outputs");
  Ends e;
  e.first = checked_predictions(*o.model, data, w);
  e.lower = e.first.values.data() + o.lower_output;
  e.upper = e.first.values.data() + o.upper_output;
  e.lower_stride = e.upper_stride = w;
  e.rows = e.first.rows;
  return e;
}

Ends ends_of(const QuantileBand::Distribution& d, const data::DMatrix& data) {
  Ends e;
  e.pairs = distribution_pairs(d, data);
  // The assert lets the pair vector be read as a flat float array, with lower ends at even offsets
  // and upper ends at odd ones.
  static_assert(sizeof(Interval<float>) == 2 * sizeof(float));
  const float* flat = reinterpret_cast<const float*>(e.pairs.data());
  e.lower = flat;
  e.upper = flat + 1;
  e.lower_stride = e.upper_stride = 2;
  e.rows = e.pairs.size();
  return e;
}

Ends band_ends(const QuantileBand& band, const data::DMatrix& data) {
  return std::visit([&](const auto& f) { return ends_of(f, data); }, band.form);
}

}  // namespace

void QuantileBand::check(const data::DMatrix& data) const {
  std::visit([&](const auto& f) { check_form(f, data); }, form);
}

std::vector<Interval<float>> QuantileBand::predict(const data::DMatrix& data) const {
  Ends e = band_ends(*this, data);
  // The distribution's pairs are already rounded and checked, so they are handed over whole. The
  // other forms gather their strided ends into a new vector.
  if (std::holds_alternative<Distribution>(form)) return std::move(e.pairs);
  return map_ends(e, [](Interval<float> pair) { return pair; });
}

ConformalizedQuantile ConformalizedQuantile::calibrate_band(QuantileBand band, const data::DMatrix& calibration,
                                                            double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(calibration);
  const std::uint64_t n = labels.size();
  ConformalizedQuantile out;
  // A rank above n means there are too few labels for alpha. The band's checks still run, so a
  // mismatched model is refused, but no scores are formed. Example: n = 8 and alpha = 0.1 give m =
  // 9 and floor(0.9) = 0, so the rank is 9, which is above 8.
  if (conformal_rank(n, alpha) > n) {
    band.check(calibration);
    out.correction = std::numeric_limits<double>::infinity();
  } else {
    const Ends e = band_ends(band, calibration);
    TERVANE_CHECK(e.rows == n, "quantile band of another length than the labels");
    const std::unique_ptr<double[]> scores = score_buffer(n);
    parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // Positive outside the band, negative inside.
        const Interval<float> pair = e.at(i);
        // For the band [2, 5], a label of 6 scores max(-4, 1) = 1, and a label of 3 scores max(-1,
        // -2) = -1.
        scores[i] = score_max(difference_up(pair.lower, labels[i]), difference_up(labels[i], pair.upper));
      }
    });
    out.correction = conformal_quantile(std::span<double>(scores.get(), n), alpha);
  }
  // band is moved in only after band_ends or check has finished using it.
  out.band = std::move(band);
  out.alpha = alpha;
  out.n_calibration = n;
  return out;
}

ConformalizedQuantile ConformalizedQuantile::calibrate_outputs(SharedModel model, std::uint64_t lower_output,
                                                               std::uint64_t upper_output,
                                                               const data::DMatrix& calibration, double alpha) {
  const std::uint64_t w = model->n_outputs;
  const auto out_of_range = [w](const char* name, std::uint64_t index) {
    return TervaneError::incompatible_model(
        name, fmt::format("output index {} is out of range for a model with {} outputs", index, w));
  };
  // The indices are checked here, with the parameter's name in the error, before any band is
  // built. ends_of checks them again only as an internal invariant.
  if (lower_output >= w) throw out_of_range("lower_output", lower_output);
  if (upper_output >= w) throw out_of_range("upper_output", upper_output);
  if (lower_output == upper_output) throw TervaneError::invalid_parameter("upper_output", "must differ from lower_output");
  QuantileBand band{QuantileBand::Outputs{std::move(model), lower_output, upper_output}};
  return calibrate_band(std::move(band), calibration, alpha);
}

std::vector<Interval<float>> ConformalizedQuantile::predict_interval(const data::DMatrix& data) const {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The unbounded case still runs the band's checks on data, then gives [-inf, inf] for each of
  // the data.n_rows() rows.
  if (correction == std::numeric_limits<double>::infinity()) {
    band.check(data);
    return std::vector<Interval<float>>(data.n_rows(), Interval<float>{-kInf, kInf});
  }
  const double q = correction;
  // Each end is shifted in f64 and rounded outward, so q = 0.5 turns [1, 3] into [0.5, 3.5], while
  // a negative q narrows the band.
  const auto widen = [q](Interval<float> pair) {
    return Interval<float>{round_down_f32(static_cast<double>(pair.lower) - q),
                           round_up_f32(q + static_cast<double>(pair.upper))};
  };
  Ends e = band_ends(band, data);
  if (!std::holds_alternative<QuantileBand::Distribution>(band.form)) return map_ends(e, widen);
  // The distribution's pairs are widened in place.
  std::vector<Interval<float>> out = std::move(e.pairs);
  parallel::parallel_for(0, out.size(), kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = widen(out[i]);
  });
  return out;
}

}  // namespace tervane::conformal
