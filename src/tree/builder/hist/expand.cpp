// Expanding committed splits into their children. The rows of every split are partitioned
// first; then one parallel pass over pieces of (split, block of consecutive features) builds
// each smaller child's cells of the block, derives the sibling's by subtraction and prescans
// both children's features of the block; the offers follow child by child in feature order.
// A piece's cells are summed with the bits the histogram backend gives the whole node, and the
// offers see the slots of the serial search, so the children equal those of any other split
// of the work. Nodes list the cells they may have set where every pair of the tree either
// adds to a hessian or is all zero: then a built cell is set exactly when it is non-empty, and
// subtraction, scans and clearing walk the lists instead of every bin.
#include <algorithm>
#include <cstring>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/child_histograms.h"
#include "tree/builder/hist/hist_builder.h"
#include "tree/builder/hist/hist_pool.h"
#include "tree/builder/partition.h"
#include "tree/hist/range_build.h"
#include "tree/hist/row_ids.h"

namespace tervane::tree::builder::hist {
namespace {

// Rough nanoseconds of one thread, for sizing the pieces: a code added into its cell, and a
// live bin of the parent found, subtracted and scanned for both children.
constexpr std::uint64_t kEntryWork = 2;
constexpr std::uint64_t kBinWork = 4;
// A piece's least work: below it, handing the piece to another thread costs more than it saves.
constexpr std::uint64_t kPieceWork = 24000;
// A child's list of live bins is kept only while it lists at most this share of the bins; a
// longer one is dropped and the child is scanned whole.
constexpr std::uint64_t kListedShare = 2;

using tree::hist::SumOrder;

struct SplitWork {
  bool build_left = true;
  std::span<const std::uint32_t> small_rows;
  bool run = false;
  SumOrder order = SumOrder::Rows;
  bool in_pass = false;     // the pass builds the smaller child's cells
  HistPool::Stains stains;   // of its buffer: each piece clears its cells first
  // Its live bins are found among its rows' codes, which are far fewer than its parent's
  // live bins; otherwise among the parent's.
  bool from_codes = false;
  std::vector<std::uint32_t> lists[2];  // search lists, left and right
  SplitContext contexts[2];
  std::uint64_t work = 0;
};

struct Piece {
  std::size_t split = 0;
  std::uint32_t f0 = 0;
  std::uint32_t f1 = 0;
  std::vector<std::uint32_t> small_live;  // the smaller child's live bins of the block
  std::vector<FeatureScan> slots[2];      // left, right
};

// The feature whose bin range holds `bin`.
std::uint32_t feature_of(std::span<const std::uint32_t> cut_ptrs, std::uint64_t n_features,
                         std::uint64_t bin) {
  const auto end = cut_ptrs.begin() + static_cast<std::ptrdiff_t>(n_features + 1);
  const auto it = std::upper_bound(cut_ptrs.begin(), end, bin);
  return static_cast<std::uint32_t>(it - cut_ptrs.begin() - 1);
}

// Boundaries of `blocks` blocks of consecutive features with about equal live bins (every
// bin when live is null), each starting on an even feature: the prescan pairs features.
std::vector<std::uint32_t> block_bounds(const data::GHistIndex& index,
                                        const std::vector<std::uint32_t>* live, std::size_t blocks) {
  const std::uint64_t nf = index.n_features;
  const auto& cut = index.cuts.cut_ptrs;
  const std::uint64_t weight = live ? live->size() : index.total_bins();
  std::vector<std::uint32_t> bounds{0};
  for (std::size_t k = 1; k < blocks; ++k) {
    const std::uint64_t at = weight * k / blocks;
    const std::uint64_t bin = live ? (*live)[at] : at;
    std::uint32_t f = feature_of(cut, nf, bin);
    f += f % 2;
    if (f > bounds.back() && f < nf) bounds.push_back(f);
  }
  bounds.push_back(static_cast<std::uint32_t>(nf));
  return bounds;
}

// The part of an ascending list that lies in [lo, hi).
std::span<const std::uint32_t> list_part(std::span<const std::uint32_t> list, std::uint32_t lo,
                                         std::uint32_t hi) {
  const auto a = std::lower_bound(list.begin(), list.end(), lo);
  const auto b = std::lower_bound(a, list.end(), hi);
  return list.subspan(static_cast<std::size_t>(a - list.begin()), static_cast<std::size_t>(b - a));
}

std::optional<std::span<const std::uint32_t>> allowed_of(const NodeEntry& child) {
  if (!child.interaction) return std::nullopt;
  return std::span<const std::uint32_t>(child.interaction->allowed);
}

}  // namespace

std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::expand(
    const data::GHistIndex& index, std::span<const GradPair> gradients,
    std::vector<PendingSplit> splits, const TreeWork& work) const {
  const std::size_t n = splits.size();
  for (const PendingSplit& s : splits) {
    if (s.entry.quant) return expand_quantized(index, gradients, std::move(splits));
  }
  std::vector<partition::NodeSplit> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const BestSplit& b = splits[i].entry.best;
    nodes[i] = {splits[i].rows(), &b.condition, b.feature, b.default_left,
                splits[i].borrowed_rows ? nullptr : &splits[i].entry.rows};
  }
  std::vector<partition::RowPartition> rows = partition::partition_nodes(index, nodes);
  TERVANE_CHECK(rows.size() == n, "partition lost nodes");

  const std::size_t threads = parallel::current_num_threads();
  const bool standard = std::holds_alternative<StandardMode>(mode);
  const bool prescan = standard && reuse == nullptr;
  // Feature ranges are built here only where they get the backend's own bits.
  const bool ranges = backend->builds_ranges() && hist_features.empty();
  const bool listed = work.live_bins;
  const std::uint64_t total_bins = index.total_bins();
  const std::uint64_t row_len =
      index.dense ? index.n_features : index.row_bins.size() / std::max<std::uint64_t>(index.n_rows, 1);
  tree::hist::check_index_shape(index);

  std::vector<std::pair<NodeEntry, NodeEntry>> out(n);
  std::vector<SplitWork> plans(n);
  std::vector<tree::hist::HistJob> jobs;
  std::vector<std::size_t> expanding;
  std::uint64_t total_work = 0;
  for (std::size_t i = 0; i < n; ++i) {
    PendingSplit& p = splits[i];
    NodeEntry& e = p.entry;
    e.rows = {};
    if (p.at_max_depth) {
      release_histogram(work.pool, e);
      out[i] = children_of(p, std::move(rows[i]), {}, {});
      continue;
    }
    SplitWork& w = plans[i];
    w.build_left = partition::builds_left(rows[i].left.size(), rows[i].right.size());
    HistPool::Buffer small = work.pool->take(total_bins);
    w.stains = std::move(small.stains);
    std::vector<GradStats> parent = std::move(e.hist);
    TERVANE_CHECK(parent.size() == total_bins, "parent histogram of another bin count");
    out[i] = w.build_left ? children_of(p, std::move(rows[i]), std::move(small.cells), std::move(parent))
                          : children_of(p, std::move(rows[i]), std::move(parent), std::move(small.cells));
    NodeEntry& built = w.build_left ? out[i].first : out[i].second;
    NodeEntry& derived = w.build_left ? out[i].second : out[i].first;
    derived.live_bins = std::move(e.live_bins);
    w.small_rows = built.rows;
    const tree::hist::RowScan scan = w.small_rows.size() >= std::size_t{1} << 16
                                         ? tree::hist::scan_rows_parallel(w.small_rows)
                                         : tree::hist::scan_rows(w.small_rows);
    tree::hist::check_row_ids(scan, index, gradients.size());
    w.run = scan.run;
    w.order = tree::hist::sum_order(index, w.small_rows.size(), w.run);
    w.in_pass = ranges && tree::hist::builds_ranges(index, w.order);
    if (!w.in_pass) jobs.push_back({w.small_rows, built.hist});
    w.lists[0] = search_list(index, p.left_features.features(), allowed_of(out[i].first));
    w.lists[1] = search_list(index, p.right_features.features(), allowed_of(out[i].second));
    for (const std::size_t side : {0, 1}) {
      const NodeEntry& child = side == 0 ? out[i].first : out[i].second;
      const BestSplit& b = e.best;
      w.contexts[side] = SplitContext{side == 0 ? b.left : b.right,
                                      child.bounds,
                                      child.node_id,
                                      child.rows.size(),
                                      side == 0 ? b.left_weight : b.right_weight,
                                      child.tree_seed};
    }
    const std::uint64_t live = derived.live_bins ? derived.live_bins->size() : total_bins;
    w.from_codes = listed && (tree::hist::builds_ranges(index, SumOrder::Rows) ||
                              tree::hist::builds_ranges(index, SumOrder::Blocks)) &&
                   row_len * w.small_rows.size() < live;
    w.work = kBinWork * live + (w.in_pass ? kEntryWork * row_len * w.small_rows.size() : 0);
    total_work += w.work;
    expanding.push_back(i);
  }
  // The smaller children that the pass cannot build are built first, all in one go.
  if (!jobs.empty()) backend->build_many(index, jobs, gradients, hist_features);

  // Pieces: each split cut into blocks of about equal work, enough of them to share the
  // whole out over the threads.
  const std::uint64_t per_piece =
      std::max(kPieceWork, (total_work + 2 * threads - 1) / (2 * threads));
  std::vector<Piece> pieces;
  for (const std::size_t i : expanding) {
    const SplitWork& w = plans[i];
    const NodeEntry& derived = w.build_left ? out[i].second : out[i].first;
    const std::size_t blocks =
        threads < 2 ? 1
                    : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                          (w.work + per_piece - 1) / per_piece, 1, std::max<std::uint64_t>(index.n_features / 2, 1)));
    const std::vector<std::uint32_t> bounds =
        block_bounds(index, derived.live_bins ? &*derived.live_bins : nullptr, blocks);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      Piece piece;
      piece.split = i;
      piece.f0 = bounds[k];
      piece.f1 = bounds[k + 1];
      pieces.push_back(std::move(piece));
    }
  }

  const auto& cut = index.cuts.cut_ptrs;
  parallel::parallel_for(0, pieces.size(), 1, [&](std::size_t k, std::size_t) {
    Piece& piece = pieces[k];
    const SplitWork& w = plans[piece.split];
    NodeEntry& built = w.build_left ? out[piece.split].first : out[piece.split].second;
    NodeEntry& derived = w.build_left ? out[piece.split].second : out[piece.split].first;
    const std::uint32_t c0 = cut[piece.f0];
    const std::uint32_t c1 = cut[piece.f1];
    GradStats* s = built.hist.data();
    GradStats* p = derived.hist.data();
    if (w.in_pass) {
      w.stains.clear(built.hist, c0, c1);
      tree::hist::build_range(index, w.small_rows, w.run, gradients, piece.f0, piece.f1, w.order,
                              built.hist);
    }
    std::optional<std::span<const std::uint32_t>> parent_live;
    if (derived.live_bins) parent_live = list_part(*derived.live_bins, c0, c1);
    if (listed) {
      // The smaller child's rows fall among its parent's live bins.
      const auto keep = [&](std::uint32_t b) {
        if (!is_empty_cell(s[b])) piece.small_live.push_back(b);
      };
      if (w.from_codes) {
        // Under the tree's pairs, a named bin is left empty only by rows that add nothing.
        tree::hist::range_codes(index, w.small_rows, w.run, piece.f0, piece.f1, piece.small_live);
        std::erase_if(piece.small_live, [&](std::uint32_t b) { return is_empty_cell(s[b]); });
      } else if (parent_live) {
        for (const std::uint32_t b : *parent_live) keep(b);
      } else {
        for (std::uint32_t b = c0; b < c1; ++b) keep(b);
      }
      for (const std::uint32_t b : piece.small_live) p[b] -= s[b];
    } else {
      for (std::uint32_t b = c0; b < c1; ++b) p[b] -= s[b];
    }
    if (!prescan) return;
    for (const std::size_t side : {0, 1}) {
      const NodeEntry& child = side == 0 ? out[piece.split].first : out[piece.split].second;
      const std::vector<std::uint32_t>& list = w.lists[side];
      const auto lo = std::lower_bound(list.begin(), list.end(), piece.f0);
      const auto hi = std::lower_bound(lo, list.end(), piece.f1);
      const std::span<const std::uint32_t> features(list.data() + (lo - list.begin()),
                                                    static_cast<std::size_t>(hi - lo));
      std::optional<std::span<const std::uint32_t>> live;
      if (&child == &built && listed) {
        live = std::span<const std::uint32_t>(piece.small_live);
      } else if (&child == &derived) {
        live = parent_live;
      }
      piece.slots[side] = prescan_block(index, child.hist, features, w.contexts[side], live);
    }
  });

  // The pieces of a split are consecutive and in block order.
  std::size_t first = 0;
  for (const std::size_t i : expanding) {
    std::size_t end = first;
    while (end < pieces.size() && pieces[end].split == i) ++end;
    SplitWork& w = plans[i];
    NodeEntry& built = w.build_left ? out[i].first : out[i].second;
    if (listed) {
      std::size_t count = 0;
      for (std::size_t k = first; k < end; ++k) count += pieces[k].small_live.size();
      if (count * kListedShare <= total_bins) {
        std::vector<std::uint32_t> live;
        live.reserve(count);
        for (std::size_t k = first; k < end; ++k) {
          live.insert(live.end(), pieces[k].small_live.begin(), pieces[k].small_live.end());
        }
        built.live_bins = std::move(live);
      }
    }
    if (prescan) {
      for (const std::size_t side : {0, 1}) {
        NodeEntry& child = side == 0 ? out[i].first : out[i].second;
        if (w.lists[side].empty()) continue;
        std::vector<FeatureScan> slots;
        slots.reserve(w.lists[side].size());
        for (std::size_t k = first; k < end; ++k) {
          slots.insert(slots.end(), pieces[k].slots[side].begin(), pieces[k].slots[side].end());
        }
        offer_scanned(index, child.hist, w.lists[side], w.contexts[side], slots, child.best);
      }
    }
    first = end;
  }
  if (!prescan) {
    // Searches that do not split into feature blocks run child by child, each on the pool.
    parallel::parallel_for(0, 2 * expanding.size(), 1, [&](std::size_t k, std::size_t) {
      const std::size_t i = expanding[k / 2];
      const std::size_t side = k % 2;
      NodeEntry& child = side == 0 ? out[i].first : out[i].second;
      const FeatureSet& features = side == 0 ? splits[i].left_features : splits[i].right_features;
      child.best = evaluate(index, child.hist, features.features(), allowed_of(child),
                            plans[i].contexts[side]);
    });
  }
  return out;
}

std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::expand_quantized(
    const data::GHistIndex& index, std::span<const GradPair> gradients,
    std::vector<PendingSplit> splits) const {
  std::size_t total_rows = 0;
  for (const PendingSplit& s : splits) total_rows += s.rows().size();
  const auto one = [&](std::size_t i) {
    return build_children_by_rows(index, gradients, std::move(splits[i]));
  };
  if (splits.size() >= 2 && total_rows >= 4096 && parallel::current_num_threads() > 1) {
    return parallel::parallel_map(splits.size(), one);
  }
  std::vector<std::pair<NodeEntry, NodeEntry>> out;
  out.reserve(splits.size());
  for (std::size_t i = 0; i < splits.size(); ++i) out.push_back(one(i));
  return out;
}

}  // namespace tervane::tree::builder::hist
