/*
 * Turns a split's rows and live bins into rough nanoseconds of work, then cuts that work into
 * feature blocks for the threads of an expansion pass. bin_work gives the average cost per bin,
 * which estimate_split and split_work multiply out. blocks_for, piece_share and root_blocks decide
 * how many pieces a split, a pass or the root gets. feature_blocks places the block boundaries,
 * and shape_pass uses the estimates to mark each split as shared out or kept on one thread.
 */
#include "tree/builder/hist_tree/pass_plan.h"

#include <algorithm>

namespace tervane::tree::builder::hist_tree {
namespace {

// The feature whose bin range holds `bin`.
std::uint32_t feature_of(std::span<const std::uint32_t> cut_ptrs, std::uint64_t n_features,
                         std::uint64_t bin) {
  // Only the n_features+1 boundaries are searched. upper_bound finds the first start above bin, so
  // the feature is the one before it: with cut_ptrs {0,3,7}, bin 3 lands on 7 at index 2, giving
  // feature 1.
  const auto end = cut_ptrs.begin() + static_cast<std::ptrdiff_t>(n_features + 1);
  const auto it = std::upper_bound(cut_ptrs.begin(), end, bin);
  return static_cast<std::uint32_t>(it - cut_ptrs.begin() - 1);
}

// The most feature blocks a split is cut into.
std::uint64_t most_blocks(const data::GHistIndex& index) {
  // There is at least one block even with fewer than kFeaturesPerBlock features: 5 features give 2
  // blocks, 1 feature gives 1.
  return std::max<std::uint64_t>(index.n_features / kFeaturesPerBlock, 1);
}

}  // namespace

std::uint64_t bin_work(const data::GHistIndex& index) {
  std::uint64_t categorical = 0;
  for (std::uint64_t f = 0; f < index.n_features; ++f) {
    if (index.cuts.is_categorical(f)) categorical += index.cuts.cut_ptrs[f + 1] - index.cuts.cut_ptrs[f];
  }
  const std::uint64_t bins = std::max<std::uint64_t>(index.total_bins(), 1);
  // Integer arithmetic, with bins kept at least 1 so an empty index does not divide by zero. With
  // 100 of 400 bins categorical: 4 + 4*7*100/400 = 11.
  return kBinWork + kBinWork * (kCategoricalBinWork - 1) * categorical / bins;
}

std::uint64_t split_work(const data::GHistIndex& index, const tree::histogram::NodeSum& sum,
                         std::size_t small_rows, std::uint64_t live, std::uint64_t bin_work) {
  // Sums the backend makes before the pass cost the pass nothing.
  const bool summed_in_pass = sum.by_ranges || sum.one_thread;
  // Every live bin is scanned in either case; only the row sums depend on where the backend makes
  // them.
  return bin_work * live + (summed_in_pass ? kEntryWork * index.codes_per_row() * small_rows : 0);
}

SplitEstimate estimate_split(const data::GHistIndex& index, std::size_t rows,
                             std::uint64_t parent_live, std::size_t threads,
                             std::uint64_t bin_work, bool ranges_allowed) {
  // The smaller child is assumed to hold half the rows, rounded down: 7 rows give 3.
  const std::size_t small_rows = rows / 2;
  const tree::histogram::NodeSum sum =
      tree::histogram::plan_node_sum(index, small_rows, false, threads, ranges_allowed);
  SplitEstimate e;
  e.work = split_work(index, sum, small_rows, parent_live, bin_work);
  // The pieces count is left at 1 unless the backend sums by ranges and there are at least two
  // threads to share them.
  if (sum.by_ranges && threads >= 2) e.pass_pieces = blocks_for(index, e.work, kPieceWork);
  // On one thread there is nothing to hand out, so one_thread is only set from two threads up.
  e.one_thread = threads >= 2 && rows < kOneThreadSplitRows && sum.one_thread;
  return e;
}

std::vector<std::uint32_t> feature_blocks(const data::GHistIndex& index,
                                          const std::vector<std::uint32_t>* live,
                                          std::size_t blocks) {
  const std::uint64_t nf = index.n_features;
  const auto& cut = index.cuts.cut_ptrs;
  std::vector<std::uint32_t> bounds{0};
  bool categorical = false;
  // The scan stops at the first categorical feature; any one of them switches to the weighted path
  // below.
  for (std::uint64_t f = 0; f < nf && !categorical; ++f) categorical = index.cuts.is_categorical(f);
  const auto cut_at = [&](std::uint32_t f) {
    // An odd feature is rounded up to even, and only boundaries strictly above the last and below
    // nf are kept. Duplicates and round-ups to nf are dropped, so fewer blocks than asked can come
    // out; feature 3 becomes 4.
    f += f % 2;
    if (f > bounds.back() && f < nf) bounds.push_back(f);
  };
  if (!categorical) {
    const std::uint64_t weight = live ? live->size() : index.total_bins();
    // Nothing live, nothing to share out: one block, and no entry of the list to read.
    for (std::size_t k = 1; k < blocks && weight > 0; ++k) {
      // Because k < blocks, at stays below weight and indexes the live list safely. Weight 100 in
      // 4 blocks gives 25, 50 and 75.
      const std::uint64_t at = weight * k / blocks;
      cut_at(feature_of(cut, nf, live ? (*live)[at] : at));
    }
  } else {
    // Running work at the end of each feature.
    std::vector<std::uint64_t> ends(nf);
    std::uint64_t total = 0;
    auto at = live ? live->begin() : std::vector<std::uint32_t>::const_iterator{};
    for (std::uint64_t f = 0; f < nf; ++f) {
      std::uint64_t bins = cut[f + 1] - cut[f];
      if (live) {
        // live is ascending, so a lower_bound from the previous position ends at the next
        // feature's first bin; the distance is this feature's live bin count.
        const auto end = std::lower_bound(at, live->end(), cut[f + 1]);
        bins = static_cast<std::uint64_t>(end - at);
        at = end;
      }
      total += bins * (index.cuts.is_categorical(f) ? kCategoricalBinWork : 1);
      ends[f] = total;
    }
    for (std::size_t k = 1; k < blocks; ++k) {
      // This is the first feature whose running end reaches the target. With ends {10,30,60} and 2
      // blocks the target is 30, giving feature 1, which cut_at raises to 2.
      const std::uint64_t target = total * k / blocks;
      cut_at(static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), target) - ends.begin()));
    }
  }
  // With one block, or nothing cut, the result is {0, n_features}.
  bounds.push_back(static_cast<std::uint32_t>(nf));
  return bounds;
}

std::size_t blocks_for(const data::GHistIndex& index, std::uint64_t work, std::uint64_t per_piece) {
  // Ceiling division clamped to [1, most_blocks]: work 13000 at 6000 per piece gives 3.
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>((work + per_piece - 1) / per_piece, 1, most_blocks(index)));
}

std::uint64_t piece_share(std::uint64_t total_work, std::size_t threads) {
  // 4 threads give 16 pieces; a total of 160000 gives 10000 each, and never less than kPieceWork.
  const std::uint64_t pieces = kPiecesPerThread * threads;
  return std::max(kPieceWork, (total_work + pieces - 1) / pieces);
}

std::size_t root_blocks(const data::GHistIndex& index, std::size_t threads) {
  // The count is total bins over kRootBlockBins, capped at two per thread and at the feature
  // count.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(
      index.total_bins() / kRootBlockBins, 1,
      std::min<std::uint64_t>(kRootBlocksPerThread * threads, index.n_features)));
}

PassShape shape_pass(const data::GHistIndex& index, const std::vector<SplitEstimate>& estimates,
                     const std::vector<bool>& at_limit, std::size_t threads) {
  const std::size_t n = estimates.size();
  std::uint64_t estimated = 0;
  std::size_t growing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    estimated += estimates[i].work;
    growing += at_limit[i] ? 0 : 1;
  }
  // This is each thread's even portion of the pass, at least kPieceWork; zero threads count as
  // one.
  const std::uint64_t share = std::max(kPieceWork, estimated / std::max<std::size_t>(threads, 1));
  // Fewer splits than threads, whole to one thread each, would leave threads idle: over
  // complete columns that outgrow the first-level cache they are shared out instead.
  const bool few = growing < threads;
  const bool complete = index.column_bins.layout == data::ColumnLayout::Dense &&
                        !tree::histogram::small_histogram(index);
  PassShape shape{std::vector<bool>(n, false), std::vector<bool>(n, false)};
  for (std::size_t i = 0; i < n; ++i) {
    // Splits of more than kStraggler shares are always shared out. The two flags are never both
    // set, since one_thread requires not shared out.
    shape.shared_out[i] = estimates[i].work > kStraggler * share || (few && complete);
    shape.one_thread[i] = !shape.shared_out[i] && estimates[i].one_thread;
  }
  return shape;
}

}  // namespace tervane::tree::builder::hist_tree
