// The model's output transform applied to margins the caller holds, and the predictive
// distributions of dist:* models.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "error.h"
#include "model/model.h"
#include "model/predict.h"

namespace tervane::model {

Predictions<float> BoostedModel::transform_margins(Predictions<float> margins) const {
  // For argmax the width drops to 1 and the indices fill the first `rows` values. The vector is
  // then cut to rows * width.
  const std::uint64_t width = transform().apply(margins.values, margins.width);
  std::uint64_t cells;
  // If rows * width overflows, the length is left as it is instead of being resized from a wrapped
  // product. The min below also ensures the buffer never grows.
  if (__builtin_mul_overflow(margins.rows, width, &cells)) cells = margins.values.size();
  margins.values.resize(std::min<std::uint64_t>(cells, margins.values.size()));
  margins.width = width;
  return margins;
}

// Unlike transform_margins, this leaves the input untouched and writes into the caller's out. For
// argmax, out holds one index per row. For the other kinds, out holds a transformed copy of all n
// margins.
void BoostedModel::transform_margins_into(std::span<const float> margins, std::span<float> out) const {
  const std::uint64_t w = n_outputs;
  TERVANE_CHECK(w != 0, "model without outputs");
  const std::uint64_t n = margins.size();
  if (n % w != 0) {
    // The count reported as expected is the next whole multiple of w. With w = 3 and 7 margins,
    // the error names 9.
    throw TervaneError::dimension_mismatch("margins (whole rows of the model's outputs)", (n / w + 1) * w, n);
  }
  const std::uint64_t rows = n / w;
  const Transform& t = transform();
  const bool argmax = t.kind() == Transform::Kind::Argmax;
  const std::uint64_t expected = argmax ? rows : n;
  if (out.size() != expected) throw TervaneError::dimension_mismatch("transformed predictions", expected, out.size());
  if (argmax) {
    // out has room for only one value per row, so the margins cannot be copied there for apply.
    // The first maximum is found here instead, using the same strict comparison as argmax_rows.
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float* row = margins.data() + r * w;
      std::uint64_t best = 0;
      for (std::uint64_t j = 1; j < w; ++j) {
        if (row[j] > row[best]) best = j;
      }
      out[r] = static_cast<float>(best);
    }
    return;
  }
  TERVANE_CHECK(out.size() == margins.size(), "transform destination of another length");
  std::copy(margins.begin(), margins.end(), out.begin());
  t.apply(out, w);
}

std::vector<objective::Dist> BoostedModel::predict_distribution(const data::DMatrix& data,
                                                                const Iterations& iterations) const {
  // Only objectives that carry DistParams can predict distributions. Anything else, including a
  // model with no objective, is rejected before any rows are read.
  const objective::Objective* o = objective().objective();
  const objective::DistParams* params = o != nullptr ? o->get_if<objective::DistParams>() : nullptr;
  if (params == nullptr) {
    throw TervaneError::incompatible_model(
        "objective",
        fmt::format("`{}` does not predict distributions; train with a `dist:*` objective", objective().name()));
  }
  check_feature_count(n_features, data.n_cols());
  const data::Rows rows = data::Rows::matrix(data);
  check_base_margin(rows, n_outputs);
  // Margins are computed for the requested iterations. The rows are then read with a stride of k,
  // the family's parameter count.
  const Predictions<float> margins = margins_of(rows, iterations);
  const objective::DistFamily family = params->family;
  const std::size_t k = objective::dist_width(family);
  // Converts a log-scale margin into a parameter by taking exp of the margin after clamp_natural.
  // This is used for every parameter except the location of normal and log-normal.
  const auto l = [](double x) { return std::exp(objective::clamp_natural(x)); };
  // One distribution is produced per k margins, so with k = 2 and 10 margins there are 5
  // distributions.
  std::vector<objective::Dist> out(margins.values.size() / k);
  for (std::size_t r = 0; r < out.size(); ++r) {
    const double m0 = margins.values[r * k];
    // A single-parameter family such as Poisson has k = 1, so the second margin is never read; it
    // would belong to the next row.
    const double m1 = k > 1 ? margins.values[r * k + 1] : 0.0;
    objective::Dist& d = out[r];
    d.family = family;
    switch (family) {
      case objective::DistFamily::Normal:
      case objective::DistFamily::LogNormal:
        d.first = m0;
        d.second = l(m1);
        break;
      case objective::DistFamily::Gamma:
      case objective::DistFamily::NegativeBinomial:
        d.first = l(m0);
        d.second = l(m1);
        break;
      case objective::DistFamily::Poisson:
        d.first = l(m0);
        // Poisson carries only its rate, so second is set to 0.
        d.second = 0.0;
        break;
    }
  }
  return out;
}

}  // namespace tervane::model
