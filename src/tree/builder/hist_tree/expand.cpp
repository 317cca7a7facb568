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
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/hist_tree/pass_plan.h"
#include "tree/builder/partition.h"
#include "tree/histogram/range_build.h"
#include "tree/histogram/row_ids.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// A child's list of live bins is kept only while it lists at most this share of the bins:
// a longer list costs more to walk than the bins it spares, and the child is scanned whole.
constexpr std::uint64_t kLiveListShare = 2;

using tree::histogram::SumOrder;

// One split's expansion: how its smaller child is summed and what its children search.
struct SplitWork {
  bool build_left = true;
  std::span<const std::uint32_t> small_rows;
  bool contiguous = false;  // the smaller child's rows form one ascending run
  tree::histogram::NodeSum sum;  // by feature blocks in the pass, whole in one piece, or by the backend
  HistPool::Written written;  // of the smaller child's buffer: each piece clears its cells first
  // Its live bins are found among its rows' codes, which are fewer than its parent's live
  // bins; otherwise among the parent's.
  bool live_from_codes = false;
  std::vector<std::uint32_t> lists[2];  // search lists, left and right
  SplitContext contexts[2];
  std::uint64_t work = 0;
};

struct Piece {
  std::size_t split = 0;
  std::uint32_t f0 = 0;
  std::uint32_t f1 = 0;
  bool entire_split = false;  // the whole split, partition and offers included
  std::uint64_t work = 0;  // rough, for the order pieces are taken in
  std::vector<std::uint32_t> small_live;  // the smaller child's live bins of the block
  std::vector<FeatureScan> slots[2];      // left, right
};

// The part of an ascending list that lies in [lo, hi).
std::span<const std::uint32_t> list_part(std::span<const std::uint32_t> list, std::uint32_t lo,
                                         std::uint32_t hi) {
  const auto a = std::lower_bound(list.begin(), list.end(), lo);
  const auto b = std::lower_bound(a, list.end(), hi);
  return list.subspan(static_cast<std::size_t>(a - list.begin()), static_cast<std::size_t>(b - a));
}

class Expansion {
 public:
  Expansion(const HistTreeBuilder& builder, const data::GHistIndex& index,
            std::span<const GradPair> gradients, std::vector<PendingSplit>& splits,
            const TreeWork& work)
      : b_(builder),
        search_(builder.search),
        index_(index),
        gradients_(gradients),
        splits_(splits),
        work_(work),
        threads_(parallel::current_num_threads()),
        prescan_(search_.plain_standard()),
        lists_live_(work.live_bins),
        total_bins_(index.total_bins()),
        row_len_(index.codes_per_row()),
        reads_codes_(lists_live_ && (tree::histogram::builds_ranges(index, SumOrder::Rows) ||
                                     tree::histogram::builds_ranges(index, SumOrder::Blocks))),
        out_(splits.size()),
        plans_(splits.size()) {}

  // The children of every split, in the splits' order.
  std::vector<std::pair<NodeEntry, NodeEntry>> children() {
    tree::histogram::check_index_shape(index_);
    shape_ = shape_pass(index_, estimates(), at_limit(), threads_);
    const std::vector<std::size_t> blocked = open_shared_splits();
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < splits_.size(); ++i) {
      if (!shape_.one_thread[i]) continue;
      Piece piece;
      piece.split = i;
      piece.f1 = static_cast<std::uint32_t>(index_.n_features);
      piece.entire_split = true;
      piece.work = splits_[i].estimate->work;
      pieces.push_back(std::move(piece));
    }
    const std::size_t first_blocked = pieces.size();
    add_block_pieces(blocked, pieces);
    take_pieces(pieces);
    // A blocked split's pieces are consecutive and in block order.
    for (std::size_t first = first_blocked; first < pieces.size();) {
      std::size_t end = first;
      while (end < pieces.size() && pieces[end].split == pieces[first].split) ++end;
      close_split(pieces[first].split, std::span<Piece>(pieces).subspan(first, end - first));
      first = end;
    }
    if (!prescan_) {
      // Searches that do not split into feature blocks run child by child, each on the pool.
      parallel::parallel_for(0, 2 * blocked.size(), 1, [&](std::size_t k, std::size_t) {
        search(blocked[k / 2], k % 2);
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

  // Each split's estimate, made here where its chooser did not.
  std::vector<SplitEstimate> estimates() {
    std::vector<SplitEstimate> out(splits_.size());
    for (std::size_t i = 0; i < splits_.size(); ++i) {
      PendingSplit& p = splits_[i];
      if (p.at_max_depth) continue;
      if (!p.estimate) {
        p.estimate = estimate_split(index_, p.rows().size(), live_of(p.entry), threads_,
                                    work_.bin_work, b_.ranges_allowed());
      }
      out[i] = *p.estimate;
    }
    return out;
  }
  std::vector<bool> at_limit() const {
    std::vector<bool> out(splits_.size());
    for (std::size_t i = 0; i < splits_.size(); ++i) out[i] = splits_[i].at_max_depth;
    return out;
  }

  // Whether the pass need not scan a smaller child's rows: only the backend sums them, in
  // row blocks that check their ids, and the pass reads no codes of them.
  bool skips_scan(std::span<const std::uint32_t> rows) const {
    return !lists_live_ && tree::histogram::plainly_scattered(index_, rows);
  }

  // The splits not taken whole by one thread: partitioned together, opened (each on a thread
  // of its own when they are large), and their smaller children the pass cannot build built
  // by the backend in one go. Returns those that grow children, to be cut into blocks.
  std::vector<std::size_t> open_shared_splits() {
    std::vector<partition::NodeSplit> nodes;
    std::vector<std::size_t> partitioned;
    for (std::size_t i = 0; i < splits_.size(); ++i) {
      if (shape_.one_thread[i]) continue;
      const PendingSplit& p = splits_[i];
      const BestSplit& b = p.entry.best;
      nodes.push_back({p.rows(), &b.condition, b.feature, b.default_left,
                       p.borrowed_rows ? nullptr : &splits_[i].entry.rows});
      partitioned.push_back(i);
    }
    std::vector<partition::RowPartition> rows = partition::partition_nodes(index_, nodes);
    TERVANE_CHECK(rows.size() == partitioned.size(), "partition lost nodes");

    std::vector<char> opened(partitioned.size(), 0);
    const auto open_one = [&](std::size_t k) { opened[k] = open_split(partitioned[k], std::move(rows[k])); };
    std::size_t scanned_rows = 0;
    for (const partition::RowPartition& r : rows) {
      const auto& small = partition::builds_left(r.left.size(), r.right.size()) ? r.left : r.right;
      if (!skips_scan(small)) scanned_rows += small.size();
    }
    if (partitioned.size() >= 2 && threads_ >= 2 && scanned_rows >= kParallelStartRows) {
      parallel::parallel_for(0, partitioned.size(), 1, [&](std::size_t k, std::size_t) { open_one(k); });
    } else {
      for (std::size_t k = 0; k < partitioned.size(); ++k) open_one(k);
    }
    std::vector<tree::histogram::HistJob> jobs;
    std::vector<std::size_t> blocked;
    for (std::size_t k = 0; k < partitioned.size(); ++k) {
      if (!opened[k]) continue;
      const std::size_t i = partitioned[k];
      const SplitWork& w = plans_[i];
      if (!w.sum.by_ranges && !w.sum.one_thread) jobs.push_back({w.small_rows, built(i).hist});
      blocked.push_back(i);
    }
    if (!jobs.empty()) b_.backend->build_many(index_, jobs, gradients_, b_.hist_features);
    return blocked;
  }

  // The blocked splits cut into blocks of about equal work, enough of them to share the pass
  // out over the threads.
  void add_block_pieces(const std::vector<std::size_t>& blocked, std::vector<Piece>& pieces) {
    std::uint64_t total_work = 0;
    for (const Piece& piece : pieces) total_work += piece.work;
    for (const std::size_t i : blocked) total_work += plans_[i].work;
    const std::uint64_t per_piece = piece_share(total_work, threads_);
    for (const std::size_t i : blocked) {
      const SplitWork& w = plans_[i];
      const std::size_t blocks =
          threads_ < 2 || w.sum.one_thread ? 1 : blocks_for(index_, w.work, per_piece);
      const NodeEntry& d = derived(i);
      const std::vector<std::uint32_t> bounds =
          feature_blocks(index_, d.live_bins ? &*d.live_bins : nullptr, blocks);
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        Piece piece;
        piece.split = i;
        piece.f0 = bounds[k];
        piece.f1 = bounds[k + 1];
        piece.work = w.work / (bounds.size() - 1);
        pieces.push_back(std::move(piece));
      }
    }
  }

  // Each thread takes the next piece until none is left, the largest first: pieces of uneven
  // work end together.
  void take_pieces(std::vector<Piece>& pieces) {
    std::vector<std::size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return pieces[a].work > pieces[b].work; });
    std::atomic<std::size_t> next{0};
    const std::size_t takers = std::min(threads_, pieces.size());
    parallel::parallel_for(0, takers, 1, [&](std::size_t, std::size_t) {
      for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
        Piece& piece = pieces[order[k]];
        if (piece.entire_split) {
          expand_on_one_thread(piece);
        } else {
          build_piece(piece);
        }
      }
    });
  }

  // The children of split i from its partitioned rows, with their histogram buffers, and
  // what building and searching them takes. False at the depth limit: no histograms.
  bool open_split(std::size_t i, partition::RowPartition rows) {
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
    w.written = std::move(small.written);
    std::vector<GradStats> parent = std::move(e.hist);
    TERVANE_CHECK(parent.size() == total_bins_, "parent histogram of another bin count");
    out_[i] = w.build_left ? b_.children_of(p, std::move(rows), std::move(small.cells), std::move(parent))
                           : b_.children_of(p, std::move(rows), std::move(parent), std::move(small.cells));
    derived(i).live_bins = std::move(e.live_bins);
    w.small_rows = built(i).rows;
    if (!skips_scan(w.small_rows)) {
      const tree::histogram::RowScan scan = w.small_rows.size() >= kParallelRowScan
                                           ? tree::histogram::scan_rows_parallel(w.small_rows)
                                           : tree::histogram::scan_rows(w.small_rows);
      tree::histogram::check_row_ids(scan, index_, gradients_.size());
      w.contiguous = scan.run;
    }
    const std::uint64_t live = live_of(derived(i));
    w.sum = tree::histogram::plan_node_sum(index_, w.small_rows.size(), w.contiguous, threads_,
                                      b_.ranges_allowed(), shape_.shared_out[i]);
    w.work = split_work(index_, w.sum, w.small_rows.size(), live, work_.bin_work);
    w.live_from_codes = reads_codes_ && row_len_ * w.small_rows.size() < live;
    w.lists[0] = search_.search_list(index_, p.left_features.features(), allowed_of(out_[i].first));
    w.lists[1] = search_.search_list(index_, p.right_features.features(), allowed_of(out_[i].second));
    for (const std::size_t side : {0, 1}) {
      w.contexts[side] = child_context(e.best, child(i, side), side == 0);
    }
    return true;
  }

  // A small split on one thread: partition, children, the smaller one summed whole, the
  // sibling derived, both searched.
  void expand_on_one_thread(Piece& piece) {
    const parallel::SerialScope serial;
    const std::size_t i = piece.split;
    PendingSplit& p = splits_[i];
    const BestSplit& b = p.entry.best;
    if (!open_split(i, partition::partition_rows(index_, p.rows(), b.condition, b.feature, b.default_left))) {
      return;
    }
    build_piece(piece);
    close_split(i, std::span<Piece>(&piece, 1));
    if (!prescan_) {
      search(i, 0);
      search(i, 1);
    }
  }

  // Piece [f0, f1) of a split: the smaller child's cells, their list, the sibling's cells by
  // subtraction, and both children's prescans.
  void build_piece(Piece& piece) {
    const std::size_t i = piece.split;
    const SplitWork& w = plans_[i];
    NodeEntry& small = built(i);
    NodeEntry& large = derived(i);
    const auto& cut = index_.cuts.cut_ptrs;
    const std::uint32_t c0 = cut[piece.f0];
    const std::uint32_t c1 = cut[piece.f1];
    if (w.sum.by_ranges) {
      w.written.clear(small.hist, c0, c1);
      tree::histogram::build_range(index_, w.small_rows, w.contiguous, gradients_, piece.f0, piece.f1,
                              w.sum.order, small.hist);
    } else if (w.sum.one_thread || piece.entire_split) {
      const parallel::SerialScope serial;
      b_.backend->build(index_, w.small_rows, gradients_, small.hist);
    }
    std::optional<std::span<const std::uint32_t>> parent_live;
    if (large.live_bins) parent_live = list_part(*large.live_bins, c0, c1);
    subtract_block(piece, piece.small_live, parent_live, small.hist.data(), large.hist.data(), c0, c1,
                   w.live_from_codes);
    if (!prescan_) return;
    for (const std::size_t side : {0, 1}) {
      const NodeEntry& c = child(i, side);
      const std::vector<std::uint32_t>& list = w.lists[side];
      const auto lo = std::lower_bound(list.begin(), list.end(), piece.f0);
      const auto hi = std::lower_bound(lo, list.end(), piece.f1);
      const std::span<const std::uint32_t> features(list.data() + (lo - list.begin()),
                                                    static_cast<std::size_t>(hi - lo));
      std::optional<std::span<const std::uint32_t>> live;
      if (&c == &small && lists_live_) {
        live = std::span<const std::uint32_t>(piece.small_live);
      } else if (&c == &large) {
        live = parent_live;
      }
      piece.slots[side] = search_.prescan_block(index_, c.hist, features, w.contexts[side], live);
    }
  }

  // parent -= small over [c0, c1). Where nodes list their live bins, the smaller child's rows
  // fall among its parent's live bins (or are read off its rows' codes): each of its cells
  // found set is listed in `live` and taken off the sibling's.
  void subtract_block(const Piece& piece, std::vector<std::uint32_t>& live,
                      std::optional<std::span<const std::uint32_t>> parent_live, const GradStats* s,
                      GradStats* p, std::uint32_t c0, std::uint32_t c1, bool from_codes) const {
    if (!lists_live_) {
      for (std::uint32_t b = c0; b < c1; ++b) p[b] -= s[b];
      return;
    }
    const auto keep = [&](std::uint32_t b) {
      const GradStats x = s[b];
      if (is_empty_cell(x)) return;
      live.push_back(b);
      p[b] -= x;
    };
    if (from_codes) {
      // Under the tree's pairs, a named bin is left empty only by rows that add nothing.
      const SplitWork& w = plans_[piece.split];
      tree::histogram::range_codes(index_, w.small_rows, w.contiguous, piece.f0, piece.f1, live);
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
  }

  // A split's pieces done: the smaller child's list of live bins, and both children's offers.
  void close_split(std::size_t i, std::span<Piece> pieces) {
    SplitWork& w = plans_[i];
    if (lists_live_) {
      std::size_t count = 0;
      for (const Piece& piece : pieces) count += piece.small_live.size();
      if (count * kLiveListShare <= total_bins_) {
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
          search_.offer_scanned(index_, c.hist, features, w.contexts[side], piece.slots[side], c.best);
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
    c.best = search_.evaluate(index_, c.hist, features.features(), allowed_of(c), plans_[i].contexts[side]);
  }

  const HistTreeBuilder& b_;
  const SplitSearch& search_;
  const data::GHistIndex& index_;
  std::span<const GradPair> gradients_;
  std::vector<PendingSplit>& splits_;
  const TreeWork& work_;
  const std::size_t threads_;
  const bool prescan_;
  const bool lists_live_;
  const std::uint64_t total_bins_;
  const std::uint64_t row_len_;
  const bool reads_codes_;  // nodes listing cells may find them among their rows' codes
  std::vector<std::pair<NodeEntry, NodeEntry>> out_;
  std::vector<SplitWork> plans_;
  PassShape shape_;
};

}  // namespace

std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::expand(
    const data::GHistIndex& index, std::span<const GradPair> gradients,
    std::vector<PendingSplit> splits, const TreeWork& work) const {
  for (const PendingSplit& s : splits) {
    if (s.entry.quant) return expand_quantized(index, std::move(splits), *work.pool);
  }
  return Expansion(*this, index, gradients, splits, work).children();
}

std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::expand_quantized(
    const data::GHistIndex& index, std::vector<PendingSplit> splits, HistPool& pool) const {
  std::size_t total_rows = 0;
  for (const PendingSplit& s : splits) total_rows += s.rows().size();
  const auto one = [&](std::size_t i) {
    return build_quantized_children(index, std::move(splits[i]), pool);
  };
  if (splits.size() >= 2 && total_rows >= kParallelChildRows && parallel::current_num_threads() > 1) {
    return parallel::parallel_map(splits.size(), one);
  }
  std::vector<std::pair<NodeEntry, NodeEntry>> out;
  out.reserve(splits.size());
  for (std::size_t i = 0; i < splits.size(); ++i) out.push_back(one(i));
  return out;
}

}  // namespace tervane::tree::builder::hist_tree
