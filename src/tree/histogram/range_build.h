#pragma once
// One feature range of a node's histogram, summed with the bits CpuBackend::build gives the
// whole node: tasks of disjoint ranges can then fill one histogram at once, whatever the
// index's layout. Cells are summed in row order, or, where the backend would sum the node in
// row blocks, block by block and folded in block order (sum_plan.h decides which).
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/sum_plan.h"

namespace tervane::tree::histogram {

// Adds the rows' pairs into the cells of features [f0, f1), which must all be +0.0, and
// touches no other cell. The caller has checked the rows against the index and grads and that
// builds_ranges holds; contiguous as for sum_order.
void build_range(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool contiguous,
                 std::span<const GradPair> grads, std::uint32_t f0, std::uint32_t f1,
                 SumOrder order, std::span<GradStats> hist);

// Appends to out the bins of features [f0, f1) that the rows' codes name, ascending and
// distinct: where a node may have set cells of the range, read off its rows, in time
// following its codes rather than the range's bins. Same conditions as build_range.
void range_codes(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool contiguous,
                 std::uint32_t f0, std::uint32_t f1, std::vector<std::uint32_t>& out);

}  // namespace tervane::tree::histogram
