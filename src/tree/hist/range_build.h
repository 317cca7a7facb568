#pragma once
// One feature range of a node's histogram, summed with the bits CpuBackend::build gives the
// whole node: tasks of disjoint ranges can then fill one histogram at once, whatever the
// index's layout. Cells are summed in row order, or, where the backend would sum the node in
// row blocks, block by block and folded in block order.
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"

namespace tervane::tree::hist {

enum class SumOrder : std::uint8_t {
  Rows,    // each cell adds its rows in row order from +0.0
  Blocks,  // rows in fixed blocks by the node's row count, each summed alone, folded in order
};

// The order CpuBackend::build sums a node of these rows in; run: the rows form one ascending
// run.
SumOrder sum_order(const data::GHistIndex& index, std::size_t n_rows, bool run);

// Whether build_range serves this index and order: over the feature-major columns of a
// complete index in row order, over columns with missing cells in either order, or over the
// row-major codes where every row's codes ascend.
bool builds_ranges(const data::GHistIndex& index, SumOrder order);

// Whether summing a node of this many rows by feature ranges on this many threads beats the
// backend's whole-node build. Complete columns are read by row id, each range alone, unless
// the rows lie scattered over long columns or are few, read whole row by row for less;
// columns with missing cells too, given enough features per thread.
// Row-major codes are searched for each range in every row: that pays where a row holds a
// few codes per range, or where the whole-node build would fold a histogram-sized partial
// per block of rows.
bool ranges_pay(const data::GHistIndex& index, SumOrder order, std::size_t rows, bool run,
                std::size_t threads);

// Whether a histogram of the index fits the first-level cache, where a node's rows are added
// in row by row for less than its columns are read apart, even by one thread alone.
bool small_histogram(const data::GHistIndex& index);

// Adds the rows' pairs into the cells of features [f0, f1), which must all be +0.0, and
// touches no other cell. The caller has checked the rows against the index and grads and that
// builds_ranges holds; run as for sum_order.
void build_range(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool run,
                 std::span<const GradPair> grads, std::uint32_t f0, std::uint32_t f1,
                 SumOrder order, std::span<GradStats> hist);

// Appends to out the bins of features [f0, f1) that the rows' codes name, ascending and
// distinct: where a node may have set cells of the range, read off its rows, in time
// following its codes rather than the range's bins. Same conditions as build_range.
void range_codes(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool run,
                 std::uint32_t f0, std::uint32_t f1, std::vector<std::uint32_t>& out);

}  // namespace tervane::tree::hist
