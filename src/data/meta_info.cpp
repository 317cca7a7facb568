// Query groups, the MetaInfo view and the validating meta setters of DMatrix.
#include "data/meta_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "data/dmatrix.h"
#include "error.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::data {
namespace {

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Finite and not below 0 (negative zero passes).
bool all_finite_non_negative(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(),
                     [](float v) { return std::isfinite(v) && !(v < 0.0f); });
}

bool any_positive(std::span<const float> values) {
  return std::any_of(values.begin(), values.end(), [](float v) { return v > 0.0f; });
}

// The setters copy their input before they check it: the input may be memory another thread
// writes meanwhile (a caller's array), and what is checked must be what is stored.
template <class T>
std::vector<T> to_vector(std::span<const T> values) {
  return std::vector<T>(values.begin(), values.end());
}

void check_length(const char* what, std::uint64_t length, std::uint64_t n_rows) {
  if (length != n_rows)
    throw TervaneError::invalid_data(what, fmt::format("{} {} for {} rows", length, what, n_rows));
}

// A present category cell: a whole number in [0, 2^32).
bool valid_category(float v) {
  return v >= 0.0f && v < 4294967296.0f && v == std::trunc(v);  // false for NaN and inf
}

}  // namespace

GroupInfo GroupInfo::from_sizes(std::span<const std::uint64_t> sizes) {
  GroupInfo groups;
  groups.group_ptr.reserve(sizes.size() + 1);
  std::uint64_t sum = 0;
  groups.group_ptr.push_back(0);
  for (std::uint64_t size : sizes) {
    if (__builtin_add_overflow(sum, size, &sum)) sum = std::numeric_limits<std::uint64_t>::max();
    groups.group_ptr.push_back(sum);
  }
  return groups;
}

void MetaInfo::check_layout() const {
  const std::uint64_t targets = labels ? n_targets : 1;
  std::uint64_t n_cells = 0;
  if (__builtin_mul_overflow(n_rows, targets, &n_cells))
    throw TervaneError::invalid_data(
        "labels", fmt::format("{} targets for {} rows overflow usize", targets, n_rows));
  if (labels && labels->size() != n_cells)
    throw TervaneError::invalid_data("labels", fmt::format("{} labels for {} rows of {} targets",
                                                           labels->size(), n_rows, n_targets));
  if (weights) check_length("weights", weights->size(), n_rows);
  if (label_bounds) {
    check_length("label_lower_bound", label_bounds->lower.size(), n_rows);
    check_length("label_upper_bound", label_bounds->upper.size(), n_rows);
  }
}

std::optional<std::vector<float>> MetaInfo::cell_weights() const {
  check_layout();
  if (!labels)
    throw TervaneError::invalid_data("labels",
                                     fmt::format("{} labels for {} rows of {} targets", 0, n_rows, 1));
  if (!weights) return std::nullopt;
  std::vector<float> cells;
  cells.reserve(labels->size());
  for (float w : *weights) cells.insert(cells.end(), n_targets, w);
  return cells;
}

MetaInfo MetaInfo::rows(std::uint64_t first, std::uint64_t end) const {
  TERVANE_CHECK(first <= end && end <= n_rows, "MetaInfo::rows range outside the view");
  MetaInfo out;
  out.n_rows = end - first;
  out.n_targets = n_targets;
  if (labels) {
    std::uint64_t label_end = 0;
    TERVANE_CHECK(!__builtin_mul_overflow(end, n_targets, &label_end) && label_end <= labels->size(),
                  "MetaInfo::rows on labels shorter than n_rows * n_targets");
    out.labels = labels->subspan(first * n_targets, (end - first) * n_targets);
  }
  if (weights) {
    TERVANE_CHECK(weights->size() >= end, "MetaInfo::rows on weights shorter than n_rows");
    out.weights = weights->subspan(first, end - first);
  }
  if (label_bounds) {
    TERVANE_CHECK(label_bounds->lower.size() >= end && label_bounds->upper.size() >= end,
                  "MetaInfo::rows on label bounds shorter than n_rows");
    out.label_bounds = LabelBoundsView{label_bounds->lower.subspan(first, end - first),
                                       label_bounds->upper.subspan(first, end - first)};
  }
  return out;
}

DMatrix DMatrix::with_weights(std::span<const float> weights) && {
  if (weights.size() != n_rows_)
    throw TervaneError::dimension_mismatch("weights", n_rows_, weights.size());
  std::vector<float> copy = to_vector(weights);
  if (!all_finite_non_negative(copy))
    throw TervaneError::invalid_data("weights", "weights must be finite and non-negative");
  if (!any_positive(copy))
    throw TervaneError::invalid_data("weights", "at least one weight must be positive");
  weights_ = std::move(copy);
  return std::move(*this);
}

DMatrix DMatrix::with_base_margin(std::span<const float> base_margin) && {
  if (base_margin.empty() || n_rows_ == 0 || base_margin.size() % n_rows_ != 0)
    throw TervaneError::invalid_data("base_margin", "length must be a non-zero multiple of n_rows");
  std::vector<float> copy = to_vector(base_margin);
  if (!all_finite(copy)) throw TervaneError::invalid_data("base_margin", "all margins must be finite");
  base_margin_ = std::move(copy);
  return std::move(*this);
}

DMatrix DMatrix::with_group_sizes(std::span<const std::uint64_t> given) && {
  const std::vector<std::uint64_t> sizes = to_vector(given);
  if (sizes.empty() || std::find(sizes.begin(), sizes.end(), 0) != sizes.end())
    throw TervaneError::invalid_data("group_sizes",
                                     "groups must be non-empty and every group must contain a row");
  std::uint64_t sum = 0;
  for (std::uint64_t size : sizes) {
    if (__builtin_add_overflow(sum, size, &sum))
      throw TervaneError::invalid_data("group_sizes", "group-size sum overflows usize");
  }
  if (sum != n_rows_) throw TervaneError::dimension_mismatch("group sizes sum", n_rows_, sum);
  groups_ = GroupInfo::from_sizes(sizes);
  return std::move(*this);
}

DMatrix DMatrix::with_label_bounds(std::span<const float> lower, std::span<const float> upper) && {
  if (lower.size() != n_rows_)
    throw TervaneError::dimension_mismatch("label_lower_bound", n_rows_, lower.size());
  if (upper.size() != lower.size())
    throw TervaneError::dimension_mismatch("label_upper_bound", lower.size(), upper.size());
  auto has_nan = [](std::span<const float> v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
  };
  LabelBounds copy{to_vector(lower), to_vector(upper)};
  if (has_nan(copy.lower))
    throw TervaneError::invalid_data("label_lower_bound", "label bounds must not be NaN");
  if (has_nan(copy.upper))
    throw TervaneError::invalid_data("label_upper_bound", "label bounds must not be NaN");
  label_bounds_ = std::move(copy);
  return std::move(*this);
}

DMatrix DMatrix::with_label_matrix(std::span<const float> labels, std::uint64_t n_targets) && {
  if (n_targets == 0) throw TervaneError::invalid_data("labels", "n_targets must be at least 1");
  std::uint64_t n_cells = 0;
  if (__builtin_mul_overflow(n_rows_, n_targets, &n_cells))
    throw TervaneError::invalid_data("labels", "n_rows * n_targets overflows usize");
  if (labels.size() != n_cells) throw TervaneError::dimension_mismatch("labels", n_cells, labels.size());
  std::vector<float> copy = to_vector(labels);
  if (!all_finite(copy)) throw TervaneError::invalid_data("labels", "all labels must be finite");
  labels_ = std::move(copy);
  n_targets_ = n_targets;
  return std::move(*this);
}

DMatrix DMatrix::with_feature_types(std::span<const std::uint8_t> given) && {
  if (given.size() != n_cols_)
    throw TervaneError::dimension_mismatch("feature_types length", n_cols_, given.size());
  std::vector<std::uint8_t> types = to_vector(given);
  // Readers test "categorical" as byte != 0, byte == 1 or bit 0; only 0 and 1 keep them agreeing.
  for (std::size_t c = 0; c < types.size(); ++c) {
    if (types[c] > 1)
      throw TervaneError::invalid_data(
          "feature_types",
          fmt::format("feature {} has type {}; types are 0 (numeric) or 1 (categorical)", c,
                      types[c]));
  }
  std::vector<std::uint64_t> categorical;
  for (std::uint64_t c = 0; c < n_cols_; ++c)
    if (types[c] != 0) categorical.push_back(c);

  if (!categorical.empty()) {
    // Report the lowest column, and in it the lowest row. Rows are scanned in order, so a
    // column's first bad cell is its lowest; only a lower column can replace the pick.
    std::optional<std::pair<std::uint64_t, float>> worst;  // column, value
    auto note = [&](std::uint64_t c, float v) {
      if ((!worst || c < worst->first) && !matches_missing(v, missing_) && !valid_category(v))
        worst = std::pair{c, v};
    };
    if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
      const float* values = dense->values.data();
      for (std::uint64_t r = 0; r < n_rows_; ++r) {
        const float* row = values + r * n_cols_;
        for (std::uint64_t c : categorical) note(c, row[c]);
      }
    } else {
      const auto& csr = std::get<CsrStorage>(storage_);
      for (std::uint64_t r = 0; r < n_rows_; ++r)
        for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k)
          if (types[csr.indices[k]] != 0) note(csr.indices[k], csr.values[k]);
    }
    if (worst)
      throw TervaneError::invalid_data(
          "categorical feature", fmt::format("feature {} contains invalid category value {}",
                                             worst->first, text::format_f32(worst->second)));
  }
  feature_types_ = std::move(types);
  return std::move(*this);
}

DMatrix DMatrix::with_group_weights(std::span<const float> given) && {
  if (!groups_) throw TervaneError::invalid_data("group_weights", "attach group sizes first");
  const std::uint64_t n_groups = groups_->n_groups();
  if (given.size() != n_groups)
    throw TervaneError::dimension_mismatch("group_weights length", n_groups, given.size());
  const std::vector<float> group_weights = to_vector(given);
  if (!all_finite_non_negative(group_weights) || !any_positive(group_weights))
    throw TervaneError::invalid_data(
        "group_weights", "weights must be finite and non-negative with at least one positive value");
  std::vector<float> row_weights(n_rows_);
  std::uint64_t g = 0;
  for (auto [first, end] : groups_->iter_ranges()) {
    TERVANE_CHECK(first <= end && end <= n_rows_, "query groups outside the matrix rows");
    std::fill(row_weights.begin() + first, row_weights.begin() + end, group_weights[g++]);
  }
  weights_ = std::move(row_weights);
  return std::move(*this);
}

DMatrix DMatrix::with_feature_weights(std::span<const float> feature_weights) && {
  if (feature_weights.size() != n_cols_)
    throw TervaneError::dimension_mismatch("feature_weights", n_cols_, feature_weights.size());
  std::vector<float> copy = to_vector(feature_weights);
  if (!all_finite_non_negative(copy))
    throw TervaneError::invalid_data("feature_weights",
                                     "feature weights must be finite and non-negative");
  if (!any_positive(copy))
    throw TervaneError::invalid_data("feature_weights", "at least one feature weight must be positive");
  feature_weights_ = std::move(copy);
  return std::move(*this);
}

}  // namespace tervane::data
