// Expanding committed splits into their children, in one parallel pass over pieces of work.
// A large split is partitioned first and then cut into pieces of consecutive features: each
// builds the smaller child's cells of its features, derives the sibling's by subtraction and
// prescans both children's features; the offers follow child by child in feature order. A
// small split is one piece, which partitions, sums its smaller child whole, subtracts,
// searches and offers on its own thread. A piece's cells are summed with the bits the
// histogram backend gives the whole node, and the offers see the slots of the serial search,
// so the children equal those of any other division of the work. Nodes list the cells they may
// have set where every pair of the tree either adds to a hessian or is all zero: then a built
// cell is set exactly when it is non-empty, and subtraction, scans and clearing walk the lists
// instead of every bin.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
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

// Rough nanoseconds of one thread, for sizing the pieces: a code added into its cell.
constexpr std::uint64_t kEntryWork = 2;
// A piece's least work: below it, handing the piece to another thread costs more than it saves.
constexpr std::uint64_t kPieceWork = 6000;
// Pieces per thread of a pass: enough that pieces of uneven work, taken largest first, end
// together.
constexpr std::uint64_t kPiecesPerThread = 4;
// A child's list of live bins is kept only while it lists at most this share of the bins; a
// longer one is dropped and the child is scanned whole.
constexpr std::uint64_t kListedShare = 2;
// Splits are started on a thread each only when their smaller children to scan hold this
// many rows between them: fewer cost less than handing them out.
constexpr std::size_t kParallelStartRows = std::size_t{1} << 16;
// A split of more than this many threads' share of a pass's work is shared out by feature
// blocks, so that the pass does not wait on it.
constexpr std::uint64_t kStraggler = 2;
// A pass of fewer splits than this many per thread shares out its splits over complete
// columns: whole splits, one to a thread, would leave threads idle.
constexpr std::size_t kSplitsPerThread = 1;

using tree::hist::SumOrder;

// One split's expansion: how its smaller child is summed and what its children search.
struct SplitWork {
  bool build_left = true;
  std::span<const std::uint32_t> small_rows;
  bool run = false;
  SumOrder order = SumOrder::Rows;
  bool in_pass = false;      // its pieces build the smaller child's cells by feature blocks
  bool whole = false;        // its one piece builds them whole, on one thread
  HistPool::Stains stains;   // of the smaller child's buffer: each piece clears its cells first
  // Its live bins are found among its rows' codes, which are fewer than its parent's live
  // bins; otherwise among the parent's.
  bool from_codes = false;
  std::vector<std::uint32_t> lists[2];  // search lists, left and right
  SplitContext contexts[2];
  std::uint64_t work = 0;
};

struct Piece {
  std::size_t split = 0;
  std::uint32_t f0 = 0;
  std::uint32_t f1 = 0;
  bool alone = false;  // the whole split, partition and offers included
  std::uint64_t work = 0;  // rough, for the order pieces are taken in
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

// Boundaries of `blocks` blocks of consecutive features with about equal work: live bins
// (every bin when live is null), a categorical feature's counted kCategoricalBinWork times for
// its sweep's sort and scoring. Blocks start on even features: the prescan pairs features.
std::vector<std::uint32_t> block_bounds(const data::GHistIndex& index,
                                        const std::vector<std::uint32_t>* live, std::size_t blocks) {
  const std::uint64_t nf = index.n_features;
  const auto& cut = index.cuts.cut_ptrs;
  std::vector<std::uint32_t> bounds{0};
  bool categorical = false;
  for (std::uint64_t f = 0; f < nf && !categorical; ++f) categorical = index.cuts.is_categorical(f);
  if (!categorical) {
    const std::uint64_t weight = live ? live->size() : index.total_bins();
    for (std::size_t k = 1; k < blocks; ++k) {
      const std::uint64_t at = weight * k / blocks;
      const std::uint64_t bin = live ? (*live)[at] : at;
      std::uint32_t f = feature_of(cut, nf, bin);
      f += f % 2;
      if (f > bounds.back() && f < nf) bounds.push_back(f);
    }
  } else {
    // Running work at the end of each feature.
    std::vector<std::uint64_t> ends(nf);
    std::uint64_t total = 0;
    auto at = live ? live->begin() : std::vector<std::uint32_t>::const_iterator{};
    for (std::uint64_t f = 0; f < nf; ++f) {
      std::uint64_t bins = cut[f + 1] - cut[f];
      if (live) {
        const auto end = std::lower_bound(at, live->end(), cut[f + 1]);
        bins = static_cast<std::uint64_t>(end - at);
        at = end;
      }
      total += bins * (index.cuts.is_categorical(f) ? kCategoricalBinWork : 1);
      ends[f] = total;
    }
    for (std::size_t k = 1; k < blocks; ++k) {
      const std::uint64_t target = total * k / blocks;
      auto f = static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), target) - ends.begin());
      f += f % 2;
      if (f > bounds.back() && f < nf) bounds.push_back(f);
    }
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

class Expansion {
 public:
  Expansion(const HistTreeBuilder& builder, const data::GHistIndex& index,
            std::span<const GradPair> gradients, std::vector<PendingSplit>& splits,
            const TreeWork& work)
      : b_(builder),
        index_(index),
        gradients_(gradients),
        splits_(splits),
        work_(work),
        threads_(parallel::current_num_threads()),
        prescan_(std::holds_alternative<StandardMode>(builder.mode) && builder.reuse == nullptr),
        listed_(work.live_bins),
        total_bins_(index.total_bins()),
        row_len_(index.codes_per_row()),
        reads_codes_(listed_ && (tree::hist::builds_ranges(index, SumOrder::Rows) ||
                                 tree::hist::builds_ranges(index, SumOrder::Blocks))),
        out_(splits.size()),
        plans_(splits.size()),
        straggles_(splits.size(), false) {}

  std::vector<std::pair<NodeEntry, NodeEntry>> run() {
    tree::hist::check_index_shape(index_);
    const std::size_t n = splits_.size();
    // Small splits go whole to one piece; the others are partitioned together first. A
    // small split that alone would hold the pass up, its sum whole on one thread while the
    // others wait, is shared out by feature blocks instead.
    std::vector<std::uint64_t> estimate(n, 0);
    std::vector<bool> one_thread(n, false);  // small enough for one thread to take whole
    std::uint64_t estimated = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const PendingSplit& p = splits_[i];
      if (p.at_max_depth) continue;
      // Its smaller child taken as half its rows.
      const std::size_t rows = p.rows().size();
      const HistTreeBuilder::BuildPlan plan =
          b_.plan_build(index_, rows / 2, false, live_of(p.entry), threads_, work_);
      estimate[i] = plan.work;
      estimated += plan.work;
      // Rows the partition routes serially, a smaller child the backend sums whole.
      one_thread[i] = threads_ >= 2 && rows < 2 * tree::hist::kParallelHistRows && plan.whole;
    }
    const std::uint64_t share = std::max(kPieceWork, estimated / std::max<std::size_t>(threads_, 1));
    const std::size_t growing = static_cast<std::size_t>(
        std::count_if(splits_.begin(), splits_.end(), [](const PendingSplit& p) { return !p.at_max_depth; }));
    const bool few = growing < kSplitsPerThread * threads_;
    const bool complete = index_.column_bins.layout == data::ColumnLayout::Dense &&
                          !tree::hist::small_histogram(index_);
    std::vector<bool> alone(n, false);
    std::vector<partition::NodeSplit> nodes;
    std::vector<std::size_t> partitioned;
    for (std::size_t i = 0; i < n; ++i) {
      const PendingSplit& p = splits_[i];
      straggles_[i] = estimate[i] > kStraggler * share || (few && complete);
      alone[i] = !straggles_[i] && one_thread[i];
      if (alone[i]) continue;
      const BestSplit& b = p.entry.best;
      nodes.push_back({p.rows(), &b.condition, b.feature, b.default_left,
                       p.borrowed_rows ? nullptr : &splits_[i].entry.rows});
      partitioned.push_back(i);
    }
    std::vector<partition::RowPartition> rows = partition::partition_nodes(index_, nodes);
    TERVANE_CHECK(rows.size() == partitioned.size(), "partition lost nodes");

    std::vector<tree::hist::HistJob> jobs;
    std::vector<std::size_t> spread;  // splits cut into feature blocks
    std::uint64_t total_work = 0;
    // The splits' children and plans, each split on a thread of its own when there are many.
    std::vector<char> started(partitioned.size(), 0);
    const auto start_one = [&](std::size_t k) { started[k] = start(partitioned[k], std::move(rows[k])); };
    std::size_t scanned_rows = 0;
    for (const partition::RowPartition& r : rows) {
      const auto& small = partition::builds_left(r.left.size(), r.right.size()) ? r.left : r.right;
      if (!scattered(small)) scanned_rows += small.size();
    }
    if (partitioned.size() >= 2 && threads_ >= 2 && scanned_rows >= kParallelStartRows) {
      parallel::parallel_for(0, partitioned.size(), 1, [&](std::size_t k, std::size_t) { start_one(k); });
    } else {
      for (std::size_t k = 0; k < partitioned.size(); ++k) start_one(k);
    }
    for (std::size_t k = 0; k < partitioned.size(); ++k) {
      const std::size_t i = partitioned[k];
      if (!started[k]) continue;
      SplitWork& w = plans_[i];
      if (!w.in_pass && !w.whole) jobs.push_back({w.small_rows, built(i).hist});
      total_work += w.work;
      spread.push_back(i);
    }
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < n; ++i) {
      if (!alone[i]) continue;
      Piece piece;
      piece.split = i;
      piece.f1 = static_cast<std::uint32_t>(index_.n_features);
      piece.alone = true;
      piece.work = estimate[i];
      total_work += piece.work;
      pieces.push_back(std::move(piece));
    }
    // The smaller children the pass cannot build are built first, all in one go.
    if (!jobs.empty()) b_.backend->build_many(index_, jobs, gradients_, b_.hist_features);

    // Each spread split cut into blocks of about equal work, enough of them to share the
    // whole out over the threads.
    const std::uint64_t per_piece =
        std::max(kPieceWork, (total_work + kPiecesPerThread * threads_ - 1) / (kPiecesPerThread * threads_));
    const std::size_t first_spread = pieces.size();
    for (const std::size_t i : spread) {
      const SplitWork& w = plans_[i];
      const std::size_t blocks =
          threads_ < 2 || w.whole
              ? 1
              : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                    (w.work + per_piece - 1) / per_piece, 1,
                    std::max<std::uint64_t>(index_.n_features / 2, 1)));
      const NodeEntry& d = derived(i);
      const std::vector<std::uint32_t> bounds =
          block_bounds(index_, d.live_bins ? &*d.live_bins : nullptr, blocks);
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        Piece piece;
        piece.split = i;
        piece.f0 = bounds[k];
        piece.f1 = bounds[k + 1];
        piece.work = w.work / (bounds.size() - 1);
        pieces.push_back(std::move(piece));
      }
    }

    // Each thread takes the next piece until none is left, the largest first: pieces of
    // uneven work end together.
    std::vector<std::size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return pieces[a].work > pieces[b].work; });
    std::atomic<std::size_t> next{0};
    const std::size_t takers = std::min(threads_, pieces.size());
    parallel::parallel_for(0, takers, 1, [&](std::size_t, std::size_t) {
      for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
        Piece& piece = pieces[order[k]];
        if (piece.alone) {
          by_itself(piece);
        } else {
          fill(piece);
        }
      }
    });

    // A spread split's pieces are consecutive and in block order.
    for (std::size_t first = first_spread; first < pieces.size();) {
      std::size_t end = first;
      while (end < pieces.size() && pieces[end].split == pieces[first].split) ++end;
      finish(pieces[first].split, std::span<Piece>(pieces).subspan(first, end - first));
      first = end;
    }
    if (!prescan_) {
      // Searches that do not split into feature blocks run child by child, each on the pool.
      parallel::parallel_for(0, 2 * spread.size(), 1, [&](std::size_t k, std::size_t) {
        search(spread[k / 2], k % 2);
      });
    }
    return std::move(out_);
  }

 private:
  NodeEntry& child(std::size_t i, std::size_t side) { return side == 0 ? out_[i].first : out_[i].second; }
  NodeEntry& built(std::size_t i) { return plans_[i].build_left ? out_[i].first : out_[i].second; }
  NodeEntry& derived(std::size_t i) { return plans_[i].build_left ? out_[i].second : out_[i].first; }
  std::uint64_t live_of(const NodeEntry& e) const {
    return e.live_bins ? e.live_bins->size() : total_bins_;
  }

  // Whether rows are plainly no run of a large complete index: then only the backend sums
  // them, in row blocks that check their ids, and the pass reads no codes of them, so they
  // need no scan here.
  bool scattered(std::span<const std::uint32_t> rows) const {
    return !listed_ && tree::hist::plainly_scattered(index_, rows);
  }

  // The children of split i from its partitioned rows, with their histogram buffers, and
  // what building and searching them takes. False at the depth limit: no histograms.
  bool start(std::size_t i, partition::RowPartition rows) {
    PendingSplit& p = splits_[i];
    NodeEntry& e = p.entry;
    e.rows = {};
    if (p.at_max_depth) {
      release_histogram(work_.pool, e);
      out_[i] = b_.children_of(p, std::move(rows), {}, {});
      return false;
    }
    SplitWork& w = plans_[i];
    w.build_left = partition::builds_left(rows.left.size(), rows.right.size());
    HistPool::Buffer small = work_.pool->take(total_bins_);
    w.stains = std::move(small.stains);
    std::vector<GradStats> parent = std::move(e.hist);
    TERVANE_CHECK(parent.size() == total_bins_, "parent histogram of another bin count");
    out_[i] = w.build_left ? b_.children_of(p, std::move(rows), std::move(small.cells), std::move(parent))
                           : b_.children_of(p, std::move(rows), std::move(parent), std::move(small.cells));
    derived(i).live_bins = std::move(e.live_bins);
    w.small_rows = built(i).rows;
    if (!scattered(w.small_rows)) {
      const tree::hist::RowScan scan = w.small_rows.size() >= std::size_t{1} << 16
                                           ? tree::hist::scan_rows_parallel(w.small_rows)
                                           : tree::hist::scan_rows(w.small_rows);
      tree::hist::check_row_ids(scan, index_, gradients_.size());
      w.run = scan.run;
    }
    const std::uint64_t live = live_of(derived(i));
    const HistTreeBuilder::BuildPlan plan =
        b_.plan_build(index_, w.small_rows.size(), w.run, live, threads_, work_, straggles_[i]);
    w.order = plan.order;
    w.in_pass = plan.in_pass;
    w.whole = plan.whole;
    w.work = plan.work;
    w.from_codes = reads_codes_ && row_len_ * w.small_rows.size() < live;
    w.lists[0] = b_.search_list(index_, p.left_features.features(), allowed_of(out_[i].first));
    w.lists[1] = b_.search_list(index_, p.right_features.features(), allowed_of(out_[i].second));
    for (const std::size_t side : {0, 1}) {
      const NodeEntry& c = child(i, side);
      const BestSplit& best = e.best;
      w.contexts[side] = SplitContext{side == 0 ? best.left : best.right,
                                      c.bounds,
                                      c.node_id,
                                      c.rows.size(),
                                      side == 0 ? best.left_weight : best.right_weight,
                                      c.tree_seed};
    }
    return true;
  }

  // A small split on one thread: partition, children, the smaller one summed whole, the
  // sibling derived, both searched.
  void by_itself(Piece& piece) {
    const parallel::SerialScope serial;
    const std::size_t i = piece.split;
    PendingSplit& p = splits_[i];
    const BestSplit& b = p.entry.best;
    if (!start(i, partition::partition_rows(index_, p.rows(), b.condition, b.feature, b.default_left))) {
      return;
    }
    fill(piece);
    finish(i, std::span<Piece>(&piece, 1));
    if (!prescan_) {
      search(i, 0);
      search(i, 1);
    }
  }

  // Piece [f0, f1) of a split: the smaller child's cells, their list, the sibling's cells by
  // subtraction, and both children's prescans.
  void fill(Piece& piece) {
    const std::size_t i = piece.split;
    const SplitWork& w = plans_[i];
    NodeEntry& small = built(i);
    NodeEntry& large = derived(i);
    const auto& cut = index_.cuts.cut_ptrs;
    const std::uint32_t c0 = cut[piece.f0];
    const std::uint32_t c1 = cut[piece.f1];
    GradStats* s = small.hist.data();
    GradStats* p = large.hist.data();
    if (w.in_pass) {
      w.stains.clear(small.hist, c0, c1);
      tree::hist::build_range(index_, w.small_rows, w.run, gradients_, piece.f0, piece.f1, w.order,
                              small.hist);
    } else if (w.whole || piece.alone) {
      const parallel::SerialScope serial;
      b_.backend->build(index_, w.small_rows, gradients_, small.hist);
    }
    std::optional<std::span<const std::uint32_t>> parent_live;
    if (large.live_bins) parent_live = list_part(*large.live_bins, c0, c1);
    if (listed_) {
      // The smaller child's rows fall among its parent's live bins; each of its cells found
      // set is listed and taken off the sibling's.
      std::vector<std::uint32_t>& live = piece.small_live;
      const auto keep = [&](std::uint32_t b) {
        const GradStats x = s[b];
        if (is_empty_cell(x)) return;
        live.push_back(b);
        p[b] -= x;
      };
      if (w.from_codes) {
        // Under the tree's pairs, a named bin is left empty only by rows that add nothing.
        tree::hist::range_codes(index_, w.small_rows, w.run, piece.f0, piece.f1, live);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < live.size(); ++k) {
          const std::uint32_t b = live[k];
          const GradStats x = s[b];
          live[kept] = b;
          if (is_empty_cell(x)) continue;
          ++kept;
          p[b] -= x;
        }
        live.resize(kept);
      } else if (parent_live) {
        for (const std::uint32_t b : *parent_live) keep(b);
      } else {
        for (std::uint32_t b = c0; b < c1; ++b) keep(b);
      }
    } else {
      for (std::uint32_t b = c0; b < c1; ++b) p[b] -= s[b];
    }
    if (!prescan_) return;
    for (const std::size_t side : {0, 1}) {
      const NodeEntry& c = child(i, side);
      const std::vector<std::uint32_t>& list = w.lists[side];
      const auto lo = std::lower_bound(list.begin(), list.end(), piece.f0);
      const auto hi = std::lower_bound(lo, list.end(), piece.f1);
      const std::span<const std::uint32_t> features(list.data() + (lo - list.begin()),
                                                    static_cast<std::size_t>(hi - lo));
      std::optional<std::span<const std::uint32_t>> live;
      if (&c == &small && listed_) {
        live = std::span<const std::uint32_t>(piece.small_live);
      } else if (&c == &large) {
        live = parent_live;
      }
      piece.slots[side] = b_.prescan_block(index_, c.hist, features, w.contexts[side], live);
    }
  }

  // A split's pieces done: the smaller child's list of live bins, and both children's offers.
  void finish(std::size_t i, std::span<Piece> pieces) {
    SplitWork& w = plans_[i];
    if (listed_) {
      std::size_t count = 0;
      for (const Piece& piece : pieces) count += piece.small_live.size();
      if (count * kListedShare <= total_bins_) {
        std::vector<std::uint32_t> live;
        live.reserve(count);
        for (const Piece& piece : pieces) {
          live.insert(live.end(), piece.small_live.begin(), piece.small_live.end());
        }
        built(i).live_bins = std::move(live);
      }
    }
    if (!prescan_) return;
    // The pieces in block order offer the list in order, as one search would.
    for (const std::size_t side : {0, 1}) {
      const std::vector<std::uint32_t>& list = w.lists[side];
      NodeEntry& c = child(i, side);
      auto at = list.begin();
      for (Piece& piece : pieces) {
        const auto end = std::lower_bound(at, list.end(), piece.f1);
        const std::span<const std::uint32_t> features(&*list.begin() + (at - list.begin()),
                                                      static_cast<std::size_t>(end - at));
        if (!features.empty()) {
          b_.offer_scanned(index_, c.hist, features, w.contexts[side], piece.slots[side], c.best);
        }
        at = end;
      }
    }
  }

  // The search of one child, whole: modes whose search does not split into feature blocks.
  void search(std::size_t i, std::size_t side) {
    NodeEntry& c = child(i, side);
    if (c.hist.empty()) return;
    const FeatureSet& features = side == 0 ? splits_[i].left_features : splits_[i].right_features;
    c.best = b_.evaluate(index_, c.hist, features.features(), allowed_of(c), plans_[i].contexts[side]);
  }

  const HistTreeBuilder& b_;
  const data::GHistIndex& index_;
  std::span<const GradPair> gradients_;
  std::vector<PendingSplit>& splits_;
  const TreeWork& work_;
  const std::size_t threads_;
  const bool prescan_;
  const bool listed_;
  const std::uint64_t total_bins_;
  const std::uint64_t row_len_;
  const bool reads_codes_;  // nodes listing cells may find them among their rows' codes
  std::vector<std::pair<NodeEntry, NodeEntry>> out_;
  std::vector<SplitWork> plans_;
  std::vector<bool> straggles_;  // by split: shared out even where a whole sum would do
};

}  // namespace

HistTreeBuilder::BuildPlan HistTreeBuilder::plan_build(const data::GHistIndex& index,
                                                       std::size_t small_rows, bool run,
                                                       std::uint64_t parent_live,
                                                       std::size_t threads,
                                                       const TreeWork& work, bool spread) const {
  BuildPlan plan;
  const tree::hist::NodeSum sum = tree::hist::plan_node_sum(
      index, small_rows, run, threads, backend->builds_ranges() && hist_features.empty(), spread);
  plan.order = sum.order;
  plan.in_pass = sum.by_ranges;
  plan.whole = sum.one_thread;
  plan.work = work.bin_work * parent_live +
              (plan.in_pass || plan.whole ? kEntryWork * index.codes_per_row() * small_rows : 0);
  plan.pieces = threads < 2 || plan.whole
                    ? 1
                    : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                          (plan.work + kPieceWork - 1) / kPieceWork, 1,
                          std::max<std::uint64_t>(index.n_features / 2, 1)));
  return plan;
}

std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::expand(
    const data::GHistIndex& index, std::span<const GradPair> gradients,
    std::vector<PendingSplit> splits, const TreeWork& work) const {
  for (const PendingSplit& s : splits) {
    if (s.entry.quant) return expand_quantized(index, std::move(splits), *work.pool);
  }
  return Expansion(*this, index, gradients, splits, work).run();
}

std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::expand_quantized(
    const data::GHistIndex& index, std::vector<PendingSplit> splits, HistPool& pool) const {
  std::size_t total_rows = 0;
  for (const PendingSplit& s : splits) total_rows += s.rows().size();
  const auto one = [&](std::size_t i) {
    return build_quantized_children(index, std::move(splits[i]), pool);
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
