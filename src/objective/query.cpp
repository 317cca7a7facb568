/*
 * Checks a ranking dataset before training and splits a gradient buffer into per-query slices.
 * validate_ranking_info runs its checks in a fixed order and throws at the first failure, with
 * label_ok and partitions_rows as its helpers. query_slices pairs each group range with its index
 * and the matching cells for for_each_query.
 */
#include "objective/query.h"

#include <fmt/format.h>

#include <cmath>

#include "error.h"
#include "objective/loss.h"

namespace tervane::objective {
namespace {

// The comparisons are false for NaN, so NonNegative lets NaN pass while Grade and WholeGrade
// refuse it; 2.5 passes Grade but fails WholeGrade because trunc gives 2.
bool label_ok(float y, RankLabels kind) {
  switch (kind) {
    case RankLabels::NonNegative:
      return !(y < 0.0f);
    case RankLabels::Grade:
      return y >= 0.0f && y <= 31.0f;
    case RankLabels::WholeGrade:
      return y >= 0.0f && y <= 31.0f && y == std::trunc(y);
  }
  return false;
}

// Non-empty, starts at 0, ends at n_rows, strictly increasing.
bool partitions_rows(const std::vector<std::uint64_t>& ptr, std::uint64_t n_rows) {
  if (ptr.empty() || ptr.front() != 0 || ptr.back() != n_rows) return false;
  for (std::size_t i = 0; i + 1 < ptr.size(); ++i) {
    // Equal neighbours fail, so an empty group such as pointers 0,3,3,5 is refused.
    if (!(ptr[i] < ptr[i + 1])) return false;
  }
  return true;
}

}  // namespace

std::vector<QuerySlice> query_slices(std::span<const data::GroupRange> ranges,
                                     std::span<GradPair> out) {
  std::vector<QuerySlice> queries;
  queries.reserve(ranges.size());
  for (std::size_t q = 0; q < ranges.size(); ++q) {
    const data::GroupRange r = ranges[q];
    TERVANE_CHECK(r.first <= r.end && r.end <= out.size(), "query range past the gradient cells");
    // The slice keeps its position q so the gradient code can look up that query's weight.
    queries.push_back(QuerySlice{q, r.first, out.subspan(r.first, r.end - r.first)});
  }
  return queries;
}

void validate_ranking_info(const data::MetaInfo& info, RankLabels kind) {
  info.check_layout();
  if (info.labels && info.n_targets != 1) refuse_label_columns(info.n_targets, 1);
  for (float y : info_labels(info)) {
    if (!label_ok(y, kind)) refuse_label_domain();
  }
  if (info.groups == nullptr) {
    throw TervaneError::invalid_data("group_sizes", "ranking objectives require query groups");
  }
  const std::vector<std::uint64_t>& ptr = info.groups->group_ptr;
  if (!partitions_rows(ptr, info.n_rows)) {
    throw TervaneError::invalid_data(
        "group_sizes",
        fmt::format("query groups are not non-empty consecutive row ranges covering the {} rows",
                    info.n_rows));
  }
  if (!info.weights) return;
  const std::span<const float> w = *info.weights;
  for (std::size_t q = 0; q + 1 < ptr.size(); ++q) {
    for (std::uint64_t r = ptr[q]; r < ptr[q + 1]; ++r) {
      // Every row is compared with the group's first row, the weight the ranking gradient reads; a
      // NaN weight fails since NaN never equals itself.
      if (!(w[r] == w[ptr[q]])) {
        throw TervaneError::invalid_data(
            "weights", "ranking objectives require one constant weight per query group");
      }
    }
  }
}

}  // namespace tervane::objective
