#include "tree/builder/child_histograms.h"

namespace tervane::tree::builder::partition {

ChildHistograms child_histograms(const tree::hist::HistogramBackend& backend,
                                 const data::GHistIndex& index,
                                 std::span<const GradPair> gradients,
                                 std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows,
                                 std::vector<GradStats> parent,
                                 std::span<const std::uint32_t> features) {
  const bool build_left = left_rows.size() <= right_rows.size();
  std::vector<GradStats> small(parent.size());
  const auto rows = build_left ? left_rows : right_rows;
  if (features.empty()) {
    backend.build(index, rows, gradients, small);
  } else {
    backend.build_features(index, rows, gradients, features, small);
  }
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] -= small[i];
  if (build_left) return {std::move(small), std::move(parent)};
  return {std::move(parent), std::move(small)};
}

}  // namespace tervane::tree::builder::partition
