#pragma once
// How the CPU sums a node's histogram: the one place that decides it. The backend's
// whole-node build, the expansion pass and the root all ask here, so a cell summed by
// feature ranges in a pass adds its rows in the order the backend's own build would, and
// so holds the same bits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist_index.h"

namespace tervane::tree::histogram {

// Nodes below this many rows are summed on the calling thread, unless they hold at least
// kParallelHistCells cells (rows x features: a wide table) over columns short enough to read
// by feature.
inline constexpr std::size_t kParallelHistRows = 8192;
inline constexpr std::uint64_t kParallelHistCells = 65536;
// Scattered rows read feature-major columns only up to this many dataset rows; beyond it the
// row-major blocks avoid random reads over long columns.
inline constexpr std::uint64_t kScatteredByFeatureMaxRows = 262144;

enum class SumOrder : std::uint8_t {
  Rows,    // each cell adds its rows in row order from +0.0
  Blocks,  // rows in fixed blocks by the node's row count, each summed alone, folded in order
};

// The order the backend sums a node of these rows in; contiguous: the rows form one
// ascending run of ids.
SumOrder sum_order(const data::GHistIndex& index, std::size_t n_rows, bool contiguous);

// Whether the backend shares a node of n rows out over the pool: many rows, or few rows over
// many features whose columns are short (long ones are read by row where the rows are few).
bool backend_shares_out(const data::GHistIndex& index, std::size_t n_rows);

// Whether rows are plainly no run of a large index with complete columns, seen from their
// ends alone: the backend then sums them in row blocks that check their ids block by block,
// and nobody need scan them first.
bool plainly_scattered(const data::GHistIndex& index, std::span<const std::uint32_t> rows);

// Whether feature ranges can be summed apart in this order with the backend's bits: over the
// feature-major columns of a complete index in row order, over columns with missing cells in
// either order, or over the row-major codes where every row's codes ascend.
bool builds_ranges(const data::GHistIndex& index, SumOrder order);

// Whether summing a node of this many rows by feature ranges on this many threads beats the
// backend's whole-node build. Complete columns are read by row id, each range alone, unless
// the rows lie scattered over long columns or are few, read whole row by row for less;
// columns with missing cells too, given enough features per thread.
// Row-major codes are searched for each range in every row: that pays where a row holds a
// few codes per range, or where the whole-node build would fold a histogram-sized partial
// per block of rows.
bool ranges_pay(const data::GHistIndex& index, SumOrder order, std::size_t rows, bool contiguous,
                std::size_t threads);

// Whether a histogram of the index fits the first-level cache, where a node's rows are added
// in row by row for less than its columns are read apart, even by one thread alone.
bool small_histogram(const data::GHistIndex& index);

// Whether the index lists the rows of every feature of [f0, f1) with their bins.
bool feature_rows_cover(const data::GHistIndex& index, std::uint32_t f0, std::uint32_t f1);

// How a caller that can sum feature ranges itself (the expansion pass, the root) sums a node.
struct NodeSum {
  SumOrder order = SumOrder::Rows;
  bool by_ranges = false;   // by feature ranges, each a task of its own
  bool one_thread = false;  // whole, in one task: the backend would use one thread anyway
};

// ranges_allowed: the backend builds ranges (CpuBackend::builds_ranges) and the build is not
// narrowed to some features. share_out: sum by feature ranges even where one thread would
// sum the node for less, so that a large node does not hold a pass up (not over long
// complete columns, read at scattered rows).
NodeSum plan_node_sum(const data::GHistIndex& index, std::size_t rows, bool contiguous,
                      std::size_t threads, bool ranges_allowed, bool share_out = false);

}  // namespace tervane::tree::histogram
