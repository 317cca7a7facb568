// Incremental::run: one approximate update, tree after tree.
#include "training/online/incremental.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "data/ghist_index.h"
#include "objective/loss.h"
#include "parallel/parallel.h"
#include "tree/builder/hist_tree/cpu_backend.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/shared.h"
#include "tree/gain.h"
#include "tree/sampler.h"
#include "training/eval.h"
#include "training/row_reader.h"

namespace tervane::training::online {
namespace {

// Fresh gradients are computed over whole 16-row chunks around each flagged row.
constexpr std::uint64_t kGradChunk = 16;
// Rows per parallel task for routing, and the longest run a single copy covers.
constexpr std::size_t kRowChunk = std::size_t{1} << 14;
// Below this many deltas, histograms are updated on one thread.
constexpr std::size_t kParallelDeltas = 512;
constexpr std::size_t kCountChunk = 4;  // features per task when counting candidates
// Marks a row of the new data with no counterpart in the old data.
constexpr std::uint64_t kNoOrigin = std::numeric_limits<std::uint64_t>::max();
// Marks a row whose bins have not been computed yet.
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// One row's change to a node's histogram. A removed row carries minus its cached pair, a kept
// flagged row carries fresh minus cached, and a new row carries its fresh pair. Bins are sorted.
struct Delta {
  std::span<const std::uint32_t> bins;
  std::uint64_t row = 0;  // in the removed matrix, or in the new data
  double grad = 0.0;
  double hess = 0.0;
  bool removed = false;
};

// Pairs a node of the old tree with its counterpart in the tree under construction, together with
// the deltas of the rows that reach it.
struct WorkItem {
  std::uint64_t old_node = 0;
  std::uint64_t new_node = 0;
  std::uint64_t depth = 0;
  std::vector<Delta> deltas;
};

// The regularisation constants, rounded to f32 as the tree builder rounds them.
struct Constants {
  tree::SplitConstants split;
  double gamma = 0.0;
  float eta = 0.0f;
};

// The Newton leaf weight. With g = -6, h = 2, lambda = 1 and alpha = 0 it is 2. A zero hessian, or
// one below min_child_weight, gives 0, and the clamp applies only for a positive max_delta_step.
double leaf_weight(const tree::SplitConstants& c, double g, double h) {
  if (h <= 0.0 || h < c.min_child_weight) return 0.0;
  double w = -tree::soft_threshold(g, c.alpha) / (h + c.lambda);
  if (c.max_delta_step > 0.0) w = std::clamp(w, -c.max_delta_step, c.max_delta_step);
  return w;
}

// Where the node's current split ranks among the valid candidates of its histogram.
struct Ranking {
  bool found = false;
  float current = 0.0f;
  std::uint64_t candidates = 0;
  // Counts candidates from every feature, the current split included, whose gain is strictly above
  // the current one.
  std::uint64_t better = 0;
};

// Calls visit(gain, current) for every valid candidate of feature f: the forward scan
// (missing values right), then the backward scan (missing values left) when missing values
// reach the node.
template <class Visit>
void scan_feature(std::uint64_t f, const tree::Node& node, const Cache& cache, const tree::SplitScorer& scorer,
                  std::span<const tree::GradStats> hist, double G, double H, Visit&& visit) {
  const data::HistCuts& cuts = cache.cuts;
  const std::uint64_t lo = cuts.cut_ptrs[f];
  const std::uint64_t hi = cuts.cut_ptrs[f + 1];
  // Categorical features, and features that offers_split rejects for this bin count, yield no
  // candidates.
  if (cuts.is_categorical(f) || !tree::builder::offers_split(hi - lo, cache.dense)) return;
  const auto consider = [&](double gl, double hl, double gr, double hr, bool current) {
    const std::optional<tree::ScoredSplit> s = scorer.loss_chg(gl, hl, gr, hr);
    if (!s || !std::isfinite(s->gain)) return;
    visit(s->gain, current);
  };
  // The current split is flagged only at the cut equal to split_cond, in the scan matching its
  // default direction.
  const bool this_feature = node.split_feature == f;
  double gl = 0.0;
  double hl = 0.0;
  for (std::uint64_t b = lo; b < hi; ++b) {
    gl += hist[b].grad;
    hl += hist[b].hess;
    const bool current = this_feature && !node.default_left && cuts.cut_values[b] == node.split_cond;
    consider(gl, hl, G - gl, H - hl, current);
  }
  // The backward scan runs only when missing values reach the node, meaning the forward totals
  // differ from the node totals by exact comparison.
  if (cache.dense || (gl == G && hl == H)) return;
  double gr = 0.0;
  double hr = 0.0;
  for (std::uint64_t k = hi; k-- > lo;) {
    gr += hist[k].grad;
    hr += hist[k].hess;
    // For the first bin the threshold is the lowest float, so every present value goes right and
    // only missing values go left.
    const float threshold = k == lo ? std::numeric_limits<float>::lowest() : cuts.cut_values[k - 1];
    const bool current = this_feature && node.default_left && threshold == node.split_cond;
    consider(G - gr, H - hr, gr, hr, current);
  }
}

tree::SplitScorer node_scorer(const tree::SplitConstants& c, double G, double H) {
  // Scores candidates with no bounds against the gain of the node's own sums G and H.
  return tree::SplitScorer{c, tree::Bounds{}, tree::parent_gain(c, tree::Bounds{}, tree::GradStats{G, H}), 0};
}

// The gain of the node's current split, when it is a valid candidate: only its own feature
// can hold it.
Ranking find_current(const tree::Node& node, const Cache& cache, const tree::SplitConstants& c,
                     std::span<const tree::GradStats> hist, double G, double H) {
  Ranking r;
  // A split feature outside the cuts leaves `found` false, which makes extend regrow the node.
  if (node.split_feature >= cache.cuts.n_features) return r;
  scan_feature(node.split_feature, node, cache, node_scorer(c, G, H), hist, G, H, [&](float gain, bool current) {
    if (current) {
      r.found = true;
      r.current = gain;
    }
  });
  return r;
}

// Feature f's valid candidates and those scoring above the current split.
std::pair<std::uint64_t, std::uint64_t> count_feature(std::uint64_t f, const tree::Node& node, const Cache& cache,
                                                      const tree::SplitConstants& c,
                                                      std::span<const tree::GradStats> hist, double G, double H,
                                                      float current) {
  std::uint64_t candidates = 0;
  std::uint64_t better = 0;
  scan_feature(f, node, cache, node_scorer(c, G, H), hist, G, H, [&](float gain, bool) {
    ++candidates;
    // Equal gains are not counted as better, so the current split never counts against itself.
    better += gain > current ? 1 : 0;
  });
  return {candidates, better};
}

// Adds every delta to the cells of its bins; each cell takes its deltas in delta order, so
// splitting the work by feature (bins ascend within a delta) changes no bit.
void add_deltas(Hist& h, std::span<const Delta> deltas, const data::HistCuts& cuts) {
  const auto add_range = [&](std::uint32_t lo, std::uint32_t hi) {
    for (const Delta& d : deltas) {
      // Each delta's bins ascend, so lower_bound skips straight to this range's first bin.
      auto it = std::lower_bound(d.bins.begin(), d.bins.end(), lo);
      for (; it != d.bins.end() && *it < hi; ++it) {
        h[*it].grad += d.grad;
        h[*it].hess += d.hess;
      }
    }
  };
  // Few deltas, or a single feature, take the serial path over all bins.
  if (deltas.size() < kParallelDeltas || cuts.n_features < 2) {
    add_range(0, static_cast<std::uint32_t>(h.size()));
    return;
  }
  // Each task owns whole features and so whole bin ranges, which means no two tasks write the same
  // cell.
  parallel::parallel_for(0, cuts.n_features, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t f = lo; f < hi; ++f) add_range(cuts.cut_ptrs[f], cuts.cut_ptrs[f + 1]);
  });
}

// The per-update state of one approximate update.
class Updater {
 public:
  Updater(const Incremental& in, Cache& cache) : in_(in), cache_(cache), reader_(in.new_data) {}

  std::pair<std::vector<tree::RegTree>, UpdateReport> run(const RoundCallback& on_round);

 private:
  void set_up();
  void fresh_gradients(GradBuffer& buffer, std::span<const GradPair> cached) const;
  void plan_copies();
  std::vector<Delta> deltas(std::span<const GradPair> buffer, std::span<const GradPair> cached);
  std::span<const std::uint32_t> new_bins(std::uint64_t row);
  // A work item's node cache after its deltas, taken from the old tree's cache.
  struct Prepared {
    NodeCache c;
    double G = 0.0;
    double H = 0.0;
    Ranking rank;
  };

  tree::RegTree update_tree(std::uint64_t t, std::span<const GradPair> buffer, std::vector<NodeCache>& nodes);
  Prepared prepare(const WorkItem& item, const tree::RegTree& old_tree, NodeCache& old_node,
                   std::uint64_t total) const;
  void extend(tree::RegTree& tree, std::vector<NodeCache>& new_nodes, const tree::RegTree& old_tree, WorkItem& item,
              Prepared& p, std::span<const GradPair> buffer, std::vector<WorkItem>& next);
  void regrow(tree::RegTree& tree, std::vector<NodeCache>& nodes, std::uint64_t n, std::uint64_t depth,
              std::span<const GradPair> buffer);
  std::vector<std::uint32_t> rows_at(const tree::RegTree& tree, std::uint64_t n) const;
  const data::GHistIndex& binned();
  void flag_sorted();

  const Incremental& in_;
  Cache& cache_;
  MatrixRows reader_;
  Constants k_;
  std::shared_ptr<const objective::Loss> loss_;
  std::optional<data::DMatrix> removed_;
  std::vector<std::uint64_t> deleted_rows_;
  std::vector<std::vector<std::uint32_t>> removed_bins_;
  // Maps each new row to its old row, or to kNoOrigin.
  std::vector<std::uint64_t> origin_;
  // Runs of unflagged rows whose cached pairs lie in a row, at most kRowChunk long.
  struct Copy {
    std::uint64_t to = 0;
    std::uint64_t from = 0;
    std::uint64_t rows = 0;
  };
  std::vector<Copy> copies_;
  std::vector<std::uint8_t> flagged_;
  std::vector<std::uint32_t> flagged_rows_;  // ascending
  // Bins of the new rows that need them, on first use: bin_store_[bin_slot_[row]]. Moving
  // the store keeps the inner lists, so spans into them stay valid.
  std::vector<std::uint32_t> bin_slot_;
  std::vector<std::vector<std::uint32_t>> bin_store_;
  // The running margin of each new row, kept current only for flagged rows.
  std::vector<float> margins_;
  std::optional<data::GHistIndex> binned_;
  // Rows gathered under regrown subtrees while the current tree is built. They are flagged once
  // the tree is done.
  std::vector<std::uint32_t> collected_;  // rows of regrown subtrees, this tree
  UpdateReport report_;
};

void Updater::set_up() {
  const std::uint64_t n_old = in_.old_data.n_rows();
  const std::uint64_t n = in_.new_data.n_rows();
  // Deleted rows are gathered in ascending order, matching removed_bins_ and the removed matrix.
  for (std::uint64_t r = 0; r < n_old; ++r) {
    if (in_.deleted[r]) deleted_rows_.push_back(r);
  }
  if (!deleted_rows_.empty()) {
    removed_.emplace(in_.old_data.select_rows(deleted_rows_));
    removed_bins_.reserve(deleted_rows_.size());
    for (std::uint64_t i = 0; i < deleted_rows_.size(); ++i) {
      removed_bins_.push_back(row_bins(cache_.cuts, *removed_, i));
      std::sort(removed_bins_.back().begin(), removed_bins_.back().end());
    }
  }
  origin_.assign(n, kNoOrigin);
  flagged_.assign(n, 0);
  bin_slot_.assign(n, kNoSlot);
  // Kept rows come first in the new data, in their old order. For example, 5 old rows with {1, 3}
  // deleted and 4 new rows give origin_ {0, 2, 4, none}, and row 3 is flagged.
  const std::uint64_t kept = n_old - deleted_rows_.size();
  std::uint64_t next = 0;
  for (std::uint64_t r = 0; r < n_old; ++r) {
    if (!in_.deleted[r]) origin_[next++] = r;
  }
  for (std::uint64_t i = kept; i < n; ++i) {
    flagged_[i] = 1;
    flagged_rows_.push_back(static_cast<std::uint32_t>(i));
    // Any new row with fewer present bins than columns marks the cache as not dense, which turns
    // on the backward scans.
    if (new_bins(i).size() < in_.new_data.n_cols()) cache_.dense = false;
  }
  loss_ = online_loss(in_.params);
  // Only the first base score seeds the margins.
  const float base = in_.model.base_score.empty() ? 0.0f : in_.model.base_score[0];
  margins_.assign(n, base);
  const config::TrainingParams& p = in_.params;
  // Rounded the same way as the tree builder's constants, so gains and weights agree with a fresh
  // build.
  k_.split.lambda = tree::round_to_f32(p.lambda);
  k_.split.alpha = tree::round_to_f32(p.alpha);
  k_.split.min_child_weight = tree::round_to_f32(p.min_child_weight);
  k_.split.max_delta_step = tree::round_to_f32(p.max_delta_step_bound());
  k_.eta = static_cast<float>(p.eta);
  k_.gamma = p.gamma;
}

std::span<const std::uint32_t> Updater::new_bins(std::uint64_t row) {
  // Each row's bins are computed at most once and are then served from bin_store_.
  if (bin_slot_[row] == kNoSlot) {
    std::vector<std::uint32_t> bins = row_bins(cache_.cuts, in_.new_data, row);
    std::sort(bins.begin(), bins.end());  // cells are distinct: their order changes nothing
    bin_slot_[row] = static_cast<std::uint32_t>(bin_store_.size());
    bin_store_.push_back(std::move(bins));
  }
  return bin_store_[bin_slot_[row]];
}

// Fresh pairs over the runs of 16-row chunks that hold a flagged row; every other row
// takes its cached pair.
void Updater::fresh_gradients(GradBuffer& buffer, std::span<const GradPair> cached) const {
  const std::uint64_t n = buffer.size();
  // There is always at least one chunk, and the last one takes the remainder. For n = 40 there are
  // 2 chunks, and chunk 1 covers rows 16 to 39.
  const std::uint64_t n_chunks = std::max<std::uint64_t>(1, n / kGradChunk);
  const auto chunk_of = [&](std::uint64_t row) { return std::min(row / kGradChunk, n_chunks - 1); };
  const auto chunk_end = [&](std::uint64_t c) { return c + 1 == n_chunks ? n : (c + 1) * kGradChunk; };
  const data::MetaInfo info = in_.new_data.info();
  std::size_t i = 0;
  while (i < flagged_rows_.size()) {
    const std::uint64_t first_chunk = chunk_of(flagged_rows_[i]);
    std::uint64_t last_chunk = first_chunk;
    // Flagged rows in the same or adjacent chunks share one call. Rows 3 and 20 fall in chunks 0
    // and 1, so one call covers rows 0 to 31.
    while (i < flagged_rows_.size() && chunk_of(flagged_rows_[i]) <= last_chunk + 1) {
      last_chunk = chunk_of(flagged_rows_[i]);
      ++i;
    }
    const std::uint64_t lo = first_chunk * kGradChunk;
    const std::uint64_t hi = chunk_end(last_chunk);
    loss_->gradient_info(std::span<const float>(margins_).subspan(lo, hi - lo), info.rows(lo, hi),
                         std::span<GradPair>(buffer).subspan(lo, hi - lo));
  }
  // Copies run after the fresh computation. Every unflagged row lies in some copy, so any fresh
  // pair computed for an unflagged row inside a chunk is overwritten by its cached one.
  parallel::parallel_for(0, copies_.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const Copy& c = copies_[k];
      std::copy_n(cached.begin() + static_cast<std::ptrdiff_t>(c.from), c.rows,
                  buffer.begin() + static_cast<std::ptrdiff_t>(c.to));
    }
  });
}

// Covers every unflagged row with exactly one run. A run ends at a flagged row, at kRowChunk rows,
// or where origins stop being consecutive. Origins {0, 2, 4} give three runs of one row.
void Updater::plan_copies() {
  copies_.clear();
  const std::uint64_t n = origin_.size();
  std::uint64_t r = 0;
  while (r < n) {
    if (flagged_[r]) {
      ++r;
      continue;
    }
    std::uint64_t end = r + 1;
    while (end < n && end - r < kRowChunk && !flagged_[end] && origin_[end] == origin_[r] + (end - r)) ++end;
    copies_.push_back(Copy{r, origin_[r], end - r});
    r = end;
  }
}

// Removed rows come first, then flagged rows in ascending order. add_deltas keeps this order
// within each cell.
std::vector<Delta> Updater::deltas(std::span<const GradPair> buffer, std::span<const GradPair> cached) {
  std::vector<Delta> out;
  out.reserve(deleted_rows_.size() + flagged_rows_.size());
  for (std::uint64_t i = 0; i < deleted_rows_.size(); ++i) {
    const GradPair p = cached[deleted_rows_[i]];
    out.push_back(Delta{removed_bins_[i], i, -static_cast<double>(p.grad), -static_cast<double>(p.hess), true});
  }
  for (const std::uint32_t r : flagged_rows_) {
    const GradPair fresh = buffer[r];
    double g = fresh.grad;
    double h = fresh.hess;
    // Kept rows contribute their change only. Rows new to the data contribute their whole pair.
    if (origin_[r] != kNoOrigin) {
      const GradPair old = cached[origin_[r]];
      g = static_cast<double>(fresh.grad) - static_cast<double>(old.grad);
      h = static_cast<double>(fresh.hess) - static_cast<double>(old.hess);
    }
    out.push_back(Delta{new_bins(r), r, g, h, false});
  }
  return out;
}

const data::GHistIndex& Updater::binned() {
  // Built on the first regrowth and reused for the rest of the update.
  if (!binned_) binned_.emplace(data::GHistIndex::from_dmatrix(in_.new_data, cache_.cuts.clone()));
  return *binned_;
}

// The rows of the new data, ascending, whose walk through the tree under construction ends
// at node n.
std::vector<std::uint32_t> Updater::rows_at(const tree::RegTree& tree, std::uint64_t n) const {
  const std::uint64_t rows = in_.new_data.n_rows();
  using Rows = std::vector<std::uint32_t>;
  return parallel::parallel_reduce(
      0, rows, kRowChunk, Rows{},
      [&](std::size_t lo, std::size_t hi) {
        Rows part;
        for (std::size_t r = lo; r < hi; ++r) {
          if (tree.find_leaf(reader_.row(r)) == n) part.push_back(static_cast<std::uint32_t>(r));
        }
        return part;
      },
      [](Rows acc, Rows part) {
        acc.insert(acc.end(), part.begin(), part.end());
        return acc;
      });
}

void Updater::regrow(tree::RegTree& tree, std::vector<NodeCache>& nodes, std::uint64_t n, std::uint64_t depth,
                     std::span<const GradPair> buffer) {
  // Node n is still a leaf of the tree under construction, so the rows ending there are exactly
  // those reaching it.
  const std::vector<std::uint32_t> rows = rows_at(tree, n);
  ++report_.regrown_subtrees;
  // The node's cache and values are cleared before the subtree is grafted over it.
  nodes[n] = NodeCache{};
  tree::Node& at = tree.nodes[n];
  at.leaf_value = 0.0f;
  at.sum_hess = 0.0f;
  at.split_gain = 0.0f;
  if (rows.empty()) return;  // nothing reaches it: a leaf of weight 0, as the builder makes it
  const data::GHistIndex& index = binned();
  config::TrainingParams sub = in_.params;
  // The subtree gets the remaining depth, at least 1. A max_depth of 6 at depth 4 leaves 2, and
  // depth 6 or more leaves 1.
  sub.max_depth = std::max<std::uint64_t>(1, in_.params.max_depth - std::min(depth, in_.params.max_depth));
  // Columns are not subsampled for a regrown subtree.
  tree::ColumnSampler sampler(in_.new_data.n_cols(), std::nullopt, sub.seed, 1.0, 1.0, 1.0);
  const tree::builder::hist_tree::HistTreeBuilder builder(sub, tree::builder::hist_tree::CPU_BACKEND, nullptr, 0);
  const tree::builder::hist_tree::BuiltTree built = builder.grow_tree(index, buffer, rows, sampler, false);
  // The builder's leaf values are unscaled, so graft multiplies them by eta.
  graft(tree, n, built.tree, k_.eta);
  nodes.resize(tree.nodes.size());
  const std::uint64_t total = cache_.cuts.total_bins();
  // Rebuilds the caches along each row's path: sums at every node, and histograms only at internal
  // nodes.
  for (const std::uint32_t r : rows) {
    const GradPair p = buffer[r];
    const auto row = reader_.row(r);
    std::uint64_t i = n;
    for (;;) {
      NodeCache& c = nodes[i];
      c.grad += static_cast<double>(p.grad);
      c.hess += static_cast<double>(p.hess);
      const tree::Node& node = tree.nodes[i];
      if (node.is_leaf()) break;
      Hist& h = writable_hist(c, total, cache_.blocks);
      const std::uint64_t lo = index.row_offsets[r];
      const std::uint64_t hi = index.row_offsets[r + 1];
      std::visit(
          [&](const auto& codes) {
            for (std::uint64_t k = lo; k < hi; ++k) h[codes[k]].add(p);
          },
          index.row_bins.codes);
      // The row follows the grafted split, using the grafted tree's categories.
      const std::optional<float> v = row(node.split_feature);
      i = static_cast<std::uint64_t>(
          tree::RegTree::goes_left(tree.categories, node, v.has_value(), v.value_or(0.0f)) ? node.left : node.right);
    }
  }
  collected_.insert(collected_.end(), rows.begin(), rows.end());
}

// The work items of one depth are independent of one another until the tree under
// construction is extended, so their histogram updates and split rankings run in parallel;
// the tree is then extended item by item in queue order, which keeps the node numbering.
tree::RegTree Updater::update_tree(std::uint64_t t, std::span<const GradPair> buffer,
                                   std::vector<NodeCache>& new_nodes) {
  const tree::RegTree& old_tree = in_.model.trees()[t];
  std::vector<NodeCache>& old_nodes = cache_.trees[t].nodes;
  const std::uint64_t total = cache_.cuts.total_bins();
  const std::uint64_t n_features = cache_.cuts.n_features;
  tree::RegTree tree = tree::RegTree::with_root(0.0f);
  new_nodes.assign(1, NodeCache{});
  std::vector<WorkItem> level;
  // The root receives every delta of the update.
  level.push_back(WorkItem{0, 0, 0, deltas(buffer, *cache_.trees[t].grads)});
  std::vector<Prepared> prepared;
  std::vector<std::size_t> ranked;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
  while (!level.empty()) {
    // prepare moves the old node caches out, so each old node is prepared at most once.
    prepared.assign(level.size(), Prepared{});
    parallel::parallel_for(0, level.size(), 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) prepared[i] = prepare(level[i], old_tree, old_nodes[level[i].old_node], total);
    });
    ranked.clear();
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (prepared[i].rank.found) ranked.push_back(i);
    }
    // One entry per pair of ranked item and feature. Index k splits into item k / n_features and
    // feature k % n_features.
    counts.assign(ranked.size() * n_features, {0, 0});
    parallel::parallel_for(0, counts.size(), kCountChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const Prepared& p = prepared[ranked[k / n_features]];
        const tree::Node& on = old_tree.nodes[level[ranked[k / n_features]].old_node];
        counts[k] = count_feature(k % n_features, on, cache_, k_.split, *p.c.hist, p.G, p.H, p.rank.current);
      }
    });
    for (std::size_t j = 0; j < ranked.size(); ++j) {
      Ranking& r = prepared[ranked[j]].rank;
      for (std::uint64_t f = 0; f < n_features; ++f) {
        r.candidates += counts[j * n_features + f].first;
        r.better += counts[j * n_features + f].second;
      }
    }
    std::vector<WorkItem> next;
    // Extension is serial and in queue order, so children are numbered the same way on every run.
    for (std::size_t i = 0; i < level.size(); ++i) extend(tree, new_nodes, old_tree, level[i], prepared[i], buffer, next);
    level = std::move(next);
  }
  return tree;
}

// The node's cache with the item's deltas added and, for an internal node that has deltas,
// whether its current split is still a candidate.
Updater::Prepared Updater::prepare(const WorkItem& item, const tree::RegTree& old_tree, NodeCache& old_node,
                                   std::uint64_t total) const {
  Prepared p{std::move(old_node), 0.0, 0.0, {}};
  p.G = p.c.grad;
  p.H = p.c.hess;
  // A node without deltas keeps its cached sums. extend then ignores its ranking.
  if (item.deltas.empty()) return p;
  for (const Delta& d : item.deltas) {
    p.G += d.grad;
    p.H += d.hess;
  }
  const tree::Node& on = old_tree.nodes[item.old_node];
  // Leaves need no histogram, only G and H.
  if (on.is_leaf()) return p;
  Hist& h = writable_hist(p.c, total, cache_.blocks);
  add_deltas(h, item.deltas, cache_.cuts);
  p.rank = find_current(on, cache_, k_.split, h, p.G, p.H);
  return p;
}

// Puts the item's node into the new tree: a leaf with its Newton value, the kept split with
// the item's children queued on `next`, or a regrown subtree.
void Updater::extend(tree::RegTree& tree, std::vector<NodeCache>& new_nodes, const tree::RegTree& old_tree,
                     WorkItem& item, Prepared& p, std::span<const GradPair> buffer, std::vector<WorkItem>& next) {
  const std::uint64_t n = item.new_node;
  const tree::Node& on = old_tree.nodes[item.old_node];
  if (on.is_leaf()) {
    // A leaf no delta reached keeps its old value and cache.
    if (item.deltas.empty()) {
      tree.nodes[n].leaf_value = on.leaf_value;
      new_nodes[n] = std::move(p.c);
    } else {
      // The new value is the Newton step times eta. The histogram is dropped, since leaves keep
      // sums only.
      tree.nodes[n].leaf_value = static_cast<float>(leaf_weight(k_.split, p.G, p.H)) * k_.eta;
      new_nodes[n] = NodeCache{nullptr, p.G, p.H};
    }
    tree.nodes[n].sum_hess = static_cast<float>(p.H);
    ++report_.kept_nodes;
    return;
  }
  float gain = on.split_gain;
  if (!item.deltas.empty()) {
    const Ranking& r = p.rank;
    // The split is kept only if it was found, fewer than max(1, tolerance x candidates) candidates
    // beat it, and its gain is at least gamma. With tolerance 0.01 and 250 candidates the limit is
    // 2, so at most one better candidate is allowed.
    const double product = in_.tolerance * static_cast<double>(r.candidates);
    const std::uint64_t limit = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(product));
    if (!(r.found && r.better < limit && k_.gamma <= static_cast<double>(r.current))) {
      regrow(tree, new_nodes, n, item.depth, buffer);
      return;
    }
    gain = r.current;
  }
  const tree::TreeSplit split{on.split_feature, on.default_left, on.split_cond, std::nullopt};
  const auto [left, right] = tree.expand(n, split, 0.0f, 0.0f, 0.0f, 0.0f);
  tree.nodes[n].leaf_value = on.leaf_value;
  tree.nodes[n].sum_hess = static_cast<float>(p.H);
  tree.nodes[n].split_gain = gain;
  new_nodes.resize(tree.nodes.size());
  new_nodes[n] = NodeCache{std::move(p.c.hist), p.G, p.H};
  WorkItem l{static_cast<std::uint64_t>(on.left), static_cast<std::uint64_t>(left), item.depth + 1, {}};
  WorkItem r{static_cast<std::uint64_t>(on.right), static_cast<std::uint64_t>(right), item.depth + 1, {}};
  // Each delta follows the old split, reading removed rows from the removed matrix and all others
  // from the new data.
  for (Delta& d : item.deltas) {
    const std::optional<float> v =
        d.removed ? removed_->get(d.row, on.split_feature) : reader_.row(d.row)(on.split_feature);
    const bool goes_left = tree::RegTree::goes_left(old_tree.categories, on, v.has_value(), v.value_or(0.0f));
    (goes_left ? l : r).deltas.push_back(d);
  }
  ++report_.kept_nodes;
  next.push_back(std::move(l));
  next.push_back(std::move(r));
}

// Merges newly collected rows into flagged_rows_ while keeping it ascending. Rows already flagged
// are skipped.
void Updater::flag_sorted() {
  std::vector<std::uint32_t> added;
  for (const std::uint32_t r : collected_) {
    if (flagged_[r]) continue;
    flagged_[r] = 1;
    added.push_back(r);
  }
  if (added.empty()) return;
  std::sort(added.begin(), added.end());
  std::vector<std::uint32_t> merged;
  merged.reserve(flagged_rows_.size() + added.size());
  std::merge(flagged_rows_.begin(), flagged_rows_.end(), added.begin(), added.end(), std::back_inserter(merged));
  flagged_rows_ = std::move(merged);
}

std::pair<std::vector<tree::RegTree>, UpdateReport> Updater::run(const RoundCallback& on_round) {
  set_up();
  const std::uint64_t n = in_.new_data.n_rows();
  const float base = in_.model.base_score.empty() ? 0.0f : in_.model.base_score[0];
  std::vector<tree::RegTree> trees;
  trees.reserve(in_.model.trees().size());
  plan_copies();
  for (std::uint64_t t = 0; t < in_.model.trees().size(); ++t) {
    // The pairs cached for tree t by the previous update.
    const std::span<const GradPair> cached = *cache_.trees[t].grads;
    auto buffer = new_grads(n, cache_.pages);
    // Flagged rows get gradients from margins that cover trees 0 to t-1.
    fresh_gradients(*buffer, cached);
    collected_.clear();
    std::vector<NodeCache> nodes;
    tree::RegTree tree = update_tree(t, *buffer, nodes);
    // Replaces tree t's cache with the new node caches and gradients, after the old gradients were
    // last read.
    cache_.trees[t] = TreeCache{std::move(nodes), std::move(buffer)};
    // Only flagged rows advance their margins. The others take cached pairs, so their margins are
    // never read.
    parallel::parallel_for(0, flagged_rows_.size(), kRowChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const std::uint32_t r = flagged_rows_[k];
        margins_[r] += tree.leaf_output(tree.find_leaf(reader_.row(r)), reader_.row(r));
      }
    });
    trees.push_back(std::move(tree));
    const std::size_t before = flagged_rows_.size();
    std::vector<std::uint8_t> was;
    if (!collected_.empty()) {
      // A snapshot of the flags, so that only rows flagged by this tree are rebuilt below.
      was = flagged_;
      flag_sorted();
    }
    // Newly flagged rows get a new copy plan and margins rebuilt from the base plus every tree so
    // far, this one included.
    if (flagged_rows_.size() != before) {
      plan_copies();
      parallel::parallel_for(0, flagged_rows_.size(), kRowChunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
          const std::uint32_t r = flagged_rows_[k];
          if (was[r]) continue;
          float m = base;
          for (const tree::RegTree& done : trees) m += done.leaf_output(done.find_leaf(reader_.row(r)), reader_.row(r));
          margins_[r] = m;
        }
      });
    }
    // A Stop from the callback aborts the update by throwing.
    if (on_round && on_round(RoundEval({}, t, nullptr)) == RoundAction::Stop) throw interrupted();
  }
  report_.refreshed_rows = flagged_rows_.size();
  return {std::move(trees), report_};
}

}  // namespace

std::pair<std::vector<tree::RegTree>, UpdateReport> Incremental::run(const Incremental& incremental, Cache& cache,
                                                                     const RoundCallback& on_round) {
  Updater updater(incremental, cache);
  return updater.run(on_round);
}

void graft(tree::RegTree& tree, std::uint64_t node, const tree::RegTree& subtree, float eta) {
  // Depth-first copy of the subtree. Right is pushed before left, so the left child is built
  // first, and every leaf value is scaled by eta.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{node, 0}};
  while (!stack.empty()) {
    const auto [at, s] = stack.back();
    stack.pop_back();
    const tree::Node& src = subtree.nodes[s];
    tree.nodes[at].sum_hess = src.sum_hess;
    tree.nodes[at].leaf_value = eta * src.leaf_value;
    if (src.is_leaf()) continue;
    tree::TreeSplit split{src.split_feature, src.default_left, src.split_cond, std::nullopt};
    if (src.is_categorical) {
      split.categories = std::span<const std::uint32_t>(subtree.categories).subspan(src.cat_begin, src.cat_end - src.cat_begin);
    }
    const auto [l, r] = tree.expand(at, split, 0.0f, 0.0f, 0.0f, 0.0f);
    tree.nodes[at].split_gain = src.split_gain;
    stack.emplace_back(static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(src.right));
    stack.emplace_back(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(src.left));
  }
}

std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& dataset, std::uint64_t row) {
  std::vector<std::uint32_t> out;
  // Bins come out in the dataset's order for present values and are left unsorted. Callers sort
  // them.
  for_present(dataset, row, [&](std::uint64_t c, float v) { out.push_back(cuts.bin_of(c, v)); });
  return out;
}

}  // namespace tervane::training::online
