#pragma once
// The plan of an expansion pass: how the children of committed splits are shared out over the
// threads. A split's estimate (made once, before its rows are partitioned) says how much work
// it is and whether one thread should take it whole; the pass then cuts the other splits into
// pieces of consecutive features of about equal work. Every number that sizes the work lives
// here, each with the reason for its value. None of it changes a model: pieces sum cells with
// the backend's bits and offer in feature order, whatever the division.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/ghist_index.h"
#include "tree/histogram/sum_plan.h"

namespace tervane::tree::builder::hist_tree {

// Rough nanoseconds of one thread per bin of a split: found, subtracted and scanned for both
// children.
inline constexpr std::uint64_t kBinWork = 4;
// A categorical feature's bin costs its sweep's sort and scoring about this many numeric
// bins' scans: the weight by which expansions share such features out.
inline constexpr std::uint64_t kCategoricalBinWork = 8;
// Rough nanoseconds of one thread for a code added into its cell.
inline constexpr std::uint64_t kEntryWork = 2;
// A piece's least work: below it, handing the piece to another thread costs more than it saves.
inline constexpr std::uint64_t kPieceWork = 6000;
// Pieces per thread of a pass: enough that pieces of uneven work, taken largest first, end
// together.
inline constexpr std::uint64_t kPiecesPerThread = 4;
// A split of more than this many threads' share of a pass's work is shared out by feature
// blocks, so that the pass does not wait on it.
inline constexpr std::uint64_t kStraggler = 2;
// Splits are started on a thread each only when their smaller children to scan hold this
// many rows between them: fewer cost less than handing them out.
inline constexpr std::size_t kParallelStartRows = std::size_t{1} << 16;
// A row list is scanned on the pool from this many ids: the parallel scan's chunk, below which
// it would use one chunk anyway.
inline constexpr std::size_t kParallelRowScan = std::size_t{1} << 16;
// A split goes whole to one thread, partition included, below this many rows: its smaller
// child then lies below the backend's threshold for sharing a node out, and its partition is
// routed serially.
inline constexpr std::size_t kOneThreadSplitRows = 2 * tree::histogram::kParallelHistRows;
// Children of splits holding fewer rows than this between them are built and searched on the
// calling thread: handing them out would cost more than it saves.
inline constexpr std::size_t kParallelChildRows = 4096;
// The prescan takes features in pairs: a block holds at least two of them.
inline constexpr std::uint64_t kFeaturesPerBlock = 2;
// The root is summed by feature blocks of at least this many bins, at most this many blocks
// per thread (uneven blocks then even out).
inline constexpr std::uint64_t kRootBlockBins = 4096;
inline constexpr std::uint64_t kRootBlocksPerThread = 2;

// Rough nanoseconds of one thread per live bin of a split, categorical features' sweeps
// included: kBinWork per numeric bin, kCategoricalBinWork times that per categorical one,
// averaged over the index's bins.
std::uint64_t bin_work(const data::GHistIndex& index);

// A split's estimate, made before its rows are partitioned, its smaller child taken as half
// its rows.
struct SplitEstimate {
  std::uint64_t work = 0;  // rough nanoseconds of one thread
  // The pieces it would give a pass alone: 1 where the backend sums its smaller child before
  // the pass (the pass then only subtracts and scans).
  std::size_t pass_pieces = 1;
  bool one_thread = false;  // one thread takes it whole, partition and search included
};

// parent_live: the parent's live bins (every bin when it lists none); ranges_allowed as for
// plan_node_sum.
SplitEstimate estimate_split(const data::GHistIndex& index, std::size_t rows,
                             std::uint64_t parent_live, std::size_t threads,
                             std::uint64_t bin_work, bool ranges_allowed);

// The work of a split once its smaller child's rows are known, summed as `sum` says.
std::uint64_t split_work(const data::GHistIndex& index, const tree::histogram::NodeSum& sum,
                         std::size_t small_rows, std::uint64_t live, std::uint64_t bin_work);

// Boundaries of `blocks` blocks of consecutive features with about equal work: live bins
// (every bin when live is null), a categorical feature's counted kCategoricalBinWork times.
// Blocks start on even features: the prescan pairs features. Always 0 first, n_features last;
// one block where no bin is live.
std::vector<std::uint32_t> feature_blocks(const data::GHistIndex& index,
                                          const std::vector<std::uint32_t>* live,
                                          std::size_t blocks);

// How many feature blocks a split of this work is cut into, each of about per_piece work.
std::size_t blocks_for(const data::GHistIndex& index, std::uint64_t work, std::uint64_t per_piece);

// The work a pass gives each piece, from the pass's total.
std::uint64_t piece_share(std::uint64_t total_work, std::size_t threads);

// How many feature blocks the root is summed in on this many threads.
std::size_t root_blocks(const data::GHistIndex& index, std::size_t threads);

// Which splits of a pass go whole to one thread and which are shared out by feature blocks
// even where a whole sum would do, from their estimates (at_limit: no children to build).
struct PassShape {
  std::vector<bool> one_thread;
  std::vector<bool> shared_out;
};
PassShape shape_pass(const data::GHistIndex& index, const std::vector<SplitEstimate>& estimates,
                     const std::vector<bool>& at_limit, std::size_t threads);

}  // namespace tervane::tree::builder::hist_tree
