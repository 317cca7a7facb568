// Row subsets of a round.
#include "training/row_sampling.h"

#include <cmath>
#include <numeric>

#include "panic.h"

namespace tervane::training {
namespace {

using config::SamplingMethod;

RowList all_rows(std::uint64_t n) {
  RowList rows(n);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  return rows;
}

// Reserve headroom above the expected count, the mean plus 4 square roots plus 16; for example 100
// expected rows reserve 156. A value that is out of range or NaN reserves 16.
std::size_t expected_size(double kept) {
  const double e = kept + 4.0 * std::sqrt(kept) + 16.0;
  return e > 0.0 && e < 4294967296.0 ? static_cast<std::size_t>(e) : 16;
}

// One subset of whole query groups, each kept with probability f.
RowList sample_groups(const std::vector<data::GroupRange>& groups, double f, Rng& rng) {
  RowList out;
  if (groups.empty()) return out;
  std::vector<std::size_t> kept;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (rng.next_f64() < f) kept.push_back(g);
  }
  // When no group is drawn, one group is picked uniformly, so the subset is never empty while
  // groups exist.
  if (kept.empty()) kept.push_back(static_cast<std::size_t>(rng.below(groups.size())));
  for (const std::size_t g : kept) {
    // Rows come out group by group in the order the groups were kept.
    for (std::uint64_t r = groups[g].first; r < groups[g].end; ++r) {
      out.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<RowList>> iteration_row_subsets(const config::TrainingParams& params,
                                                          bool single_subset,
                                                          const BaggingInput& bagging,
                                                          std::uint64_t n_rows, Rng& rng) {
  // Gradient-based sampling and the absence of any bagging both return no subsets.
  if (params.sampling_method == SamplingMethod::GradientBased) return std::nullopt;
  if (params.subsample >= 1.0 && !params.balanced_bagging && !params.bagging_by_query) {
    return std::nullopt;
  }
  const std::uint64_t count = single_subset ? 1 : params.num_parallel_tree;
  std::vector<RowList> subsets;
  subsets.reserve(count);
  if (params.bagging_by_query) {
    std::vector<data::GroupRange> groups;
    if (bagging.groups != nullptr) {
      for (const data::GroupRange g : bagging.groups->iter_ranges()) groups.push_back(g);
    } else {
      // Without groups the whole dataset is one group, and the subset always holds every row: the
      // group is either drawn or picked by the fallback.
      groups.push_back({0, n_rows});
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      subsets.push_back(sample_groups(groups, *params.bagging_by_query, rng));
    }
    return subsets;
  }
  for (std::uint64_t i = 0; i < count; ++i) subsets.push_back(sample_rows(n_rows, params, bagging, rng));
  return subsets;
}

RowList sample_rows(std::uint64_t n_rows, const config::TrainingParams& params,
                    const BaggingInput& bagging, Rng& rng) {
  // Gradient-based sampling keeps every row here.
  if (params.sampling_method == SamplingMethod::GradientBased) return all_rows(n_rows);
  RowList out;
  if (const auto& balanced = params.balanced_bagging) {
    TERVANE_CHECK(bagging.labels.size() >= n_rows, "balanced bagging needs one label per row");
    const double pos = balanced->pos_bagging_fraction;
    const double neg = balanced->neg_bagging_fraction;
    const double positives = static_cast<double>(bagging.n_positive);
    out.reserve(expected_size(pos * positives + neg * (static_cast<double>(n_rows) - positives)));
    for (std::uint64_t i = 0; i < n_rows; ++i) {
      // Only a label of exactly 1.0 counts as positive; every other label uses the negative
      // fraction.
      const double p = bagging.labels[i] == 1.0f ? pos : neg;
      if (rng.next_f64() < p) out.push_back(static_cast<std::uint32_t>(i));
    }
  } else {
    const double s = params.subsample;
    if (s >= 1.0) return all_rows(n_rows);
    out.reserve(expected_size(s * static_cast<double>(n_rows)));
    for (std::uint64_t i = 0; i < n_rows; ++i) {
      if (rng.next_f64() < s) out.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // When no row was drawn, one row is picked uniformly, so a non-empty dataset never yields an
  // empty subset.
  if (out.empty() && n_rows > 0) out.push_back(static_cast<std::uint32_t>(rng.below(n_rows)));
  return out;
}

}  // namespace tervane::training
