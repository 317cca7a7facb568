// Split search: the feature filter, the standard search (a numeric prescan in feature pairs,
// parallel over chunks of about 2048 bins, then the per-feature offers in list order), and
// what a child's search is told. The alternative search is in alt_search.cpp.
#include "tree/builder/hist_tree/split_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <tuple>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/categorical.h"
#include "tree/builder/gallop.h"
#include "tree/builder/hist_tree/feature_walk.h"
#include "tree/builder/numeric_scan.h"
#include "tree/builder/shared.h"
#include "tree/categories.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// Bins one task of the parallel prescan scans: at about 4 ns a bin on the fast path and 20 ns
// on the exact scan, 8 to 40 microseconds, well above the cost of handing a task to a thread.
constexpr std::uint64_t kChunkBins = 2048;
// A node's prescan is shared out only when it makes two chunks at least.
constexpr std::uint64_t kParallelScanBins = 2 * kChunkBins;

// extra_trees takes precedence over path_smooth: with both set, the mode is ExtraTreesMode. Only
// when neither applies is the mode StandardMode.
SplitMode mode_of(const config::TrainingParams& p) {
  if (p.extra_trees) return ExtraTreesMode{*p.extra_trees};
  if (p.path_smooth > 0.0) return PathSmoothedMode{};
  return StandardMode{};
}

// Keeps the order of `features`. `allowed` must be ascending for the binary search, and a single
// allowed feature is compared directly. Without `allowed` every feature is copied; an empty
// `allowed` leaves nothing.
std::vector<std::uint32_t> allowed_features(std::span<const std::uint32_t> features,
                                            std::optional<std::span<const std::uint32_t>> allowed) {
  if (!allowed) return {features.begin(), features.end()};
  std::vector<std::uint32_t> out;
  const std::span<const std::uint32_t> a = *allowed;
  for (const std::uint32_t f : features) {
    const bool keep =
        a.size() == 1 ? a[0] == f : std::binary_search(a.begin(), a.end(), f);
    if (keep) out.push_back(f);
  }
  return out;
}

// What the standard search shares between features of one node.
struct NodeScan {
  const data::GHistIndex& index;
  std::span<const GradStats> hist;
  const BuilderConfig& config;
  const SplitContext& ctx;
  // Computed once per node by node_scan, from the node's bounds and sums, and shared by every
  // feature's scorer.
  float parent_gain;

  // lo and hi bound feature f's bins [lo, hi) in the flat histogram. For example, cut_ptrs {0, 3,
  // 7} gives feature 1 the four bins 3..6.
  std::uint32_t lo(std::uint32_t f) const { return index.cuts.cut_ptrs[f]; }
  std::uint32_t hi(std::uint32_t f) const { return index.cuts.cut_ptrs[f + 1]; }
  std::span<const GradStats> bins(std::uint32_t f) const {
    return hist.subspan(lo(f), hi(f) - lo(f));
  }
  std::span<const float> cut_values(std::uint32_t f) const {
    return std::span<const float>(index.cuts.cut_values).subspan(lo(f), hi(f) - lo(f));
  }
  // A one-bin feature still splits its present rows from its missing ones.
  bool scanned(std::uint32_t f) const {
    return !index.cuts.is_categorical(f) && offers_split(hi(f) - lo(f), index.dense);
  }
  // Built per feature because the monotone sign differs from feature to feature.
  SplitScorer scorer(std::uint32_t f) const {
    return SplitScorer{config.constants, ctx.bounds, parent_gain, config.monotone_sign(f)};
  }
  NumericInput input(std::uint32_t f) const {
    return NumericInput{bins(f), scorer(f), lo(f), ctx.sums, index.dense};
  }
};

NodeScan node_scan(const data::GHistIndex& index, std::span<const GradStats> hist,
                   const BuilderConfig& config, const SplitContext& ctx) {
  return NodeScan{index, hist, config, ctx, parent_gain(config.constants, ctx.bounds, ctx.sums)};
}

// The sweep of categorical feature f into its slot.
void sweep_into(FeatureScan& slot, const NodeScan& node, std::uint32_t f) {
  // The prescan sweep passes no reuse penalties.
  slot.categorical = std::make_unique<CategoricalProposals>(
      propose_categorical(node.bins(f), node.cut_values(f), node.scorer(f), f, nullptr,
                          node.ctx.sums.grad, node.ctx.sums.hess));
}

// Scans the numeric features of one chunk two at a time and sweeps its categorical ones;
// other slots stay Declined.
std::vector<FeatureScan> scan_chunk(const NodeScan& node, std::span<const std::uint32_t> chunk) {
  // Slots start Declined. A numeric feature that offers no split keeps that state, and
  // offer_scanned skips it.
  std::vector<FeatureScan> slots(chunk.size());
  ScanScratchLease lease;
  // chunk.size() is the "none pending" sentinel. For chunk {a numeric, b categorical, c numeric, d
  // numeric}: a waits, b is swept, c is paired with a, and d is left over and scanned alone after
  // the loop.
  std::size_t pending = chunk.size();  // an unpaired scanned feature, or none
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (node.index.cuts.is_categorical(chunk[i])) {
      sweep_into(slots[i], node, chunk[i]);
      continue;
    }
    if (!node.scanned(chunk[i])) continue;
    if (pending == chunk.size()) {
      pending = i;
      continue;
    }
    // Each feature of the pair uses its own scratch buffer from the lease.
    std::tie(slots[pending].numeric, slots[i].numeric) =
        scan_pair(node.input(chunk[pending]), lease.first(), node.input(chunk[i]), lease.second());
    pending = chunk.size();
  }
  if (pending != chunk.size()) slots[pending].numeric = node.input(chunk[pending]).scan(lease.first());
  return slots;
}

// The first live bin of [at, end) not below `bin`. Features come in order, so it is usually
// at or near `at`.
std::span<const std::uint32_t>::iterator seek(std::span<const std::uint32_t>::iterator at,
                                              std::span<const std::uint32_t>::iterator end,
                                              std::uint32_t bin) {
  // With the predicate at[i] < bin over offsets [0, end - at), gallop yields the first offset
  // whose bin is not below `bin`. This relies on `live` being ascending.
  return at + static_cast<std::ptrdiff_t>(gallop(0, static_cast<std::size_t>(end - at),
                                                 [&](std::size_t i) { return at[i] < bin; }));
}

// scan_chunk for a node whose only cells other than +0.0 lie in `live` (ascending): each
// feature fills its prefix from its live bins, and a feature without any has no split.
std::vector<FeatureScan> scan_live(const NodeScan& node, std::span<const std::uint32_t> chunk,
                                   std::span<const std::uint32_t> live) {
  std::vector<FeatureScan> slots(chunk.size());
  ScanScratchLease lease;
  // `at` only moves forward, so the chunk's features must come with ascending bin ranges.
  auto at = live.begin();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const std::uint32_t f = chunk[i];
    const bool categorical = node.index.cuts.is_categorical(f);
    if (!categorical && !node.scanned(f)) continue;
    // For live {2, 5, 9} and a feature on bins [4, 8), `at` lands on 5 and `end` on 9, leaving one
    // live bin for the feature.
    at = seek(at, live.end(), node.lo(f));
    const auto end = seek(at, live.end(), node.hi(f));
    if (at == end) {
      // Every cell empty: no candidate has rows on both sides.
      slots[i].numeric = ScanResult{ScanOutcome::NoSplit, {}};
      // The empty proposals mark the feature as swept, so offer_scanned offers them instead of
      // running a fresh sweep.
      if (categorical) slots[i].categorical = std::make_unique<CategoricalProposals>();
      continue;
    }
    if (categorical) {
      sweep_into(slots[i], node, f);
      at = end;
      continue;
    }
    const NumericInput in = node.input(f);
    // The fast path builds its prefix sums from the feature's live bins only. Otherwise the whole
    // feature is scanned as in scan_chunk.
    if (in.fast_path_applies()) {
      const std::span<const std::uint32_t> feature_live(&*at, static_cast<std::size_t>(end - at));
      slots[i].numeric = in.scan_filled(
          lease.first(),
          fill_prefix_live(in.bins, feature_live, in.first_bin, lease.first(), !in.dense));
    } else {
      slots[i].numeric = in.scan(lease.first());
    }
    at = end;
  }
  return slots;
}

std::vector<FeatureScan> prescan(const NodeScan& node, std::span<const std::uint32_t> features) {
  std::uint64_t total = 0;
  for (const std::uint32_t f : features) total += node.hi(f) - node.lo(f);
  const std::size_t n = features.size();
  // Scans serially with one thread, with no features, or with fewer than kParallelScanBins bins in
  // all.
  if (parallel::current_num_threads() < 2 || n == 0 || total < kParallelScanBins) {
    return scan_chunk(node, features);
  }
  // Sets the features per chunk so that a chunk averages about kChunkBins bins, rounding up and
  // never below one. For example, 100 features over 10000 bins give ceil(204800 / 10000) = 21 per
  // chunk and ceil(100 / 21) = 5 chunks, the last holding 16.
  const std::size_t per_chunk =
      std::max<std::size_t>(1, static_cast<std::size_t>((n * kChunkBins + total - 1) / total));
  const std::size_t n_chunks = (n + per_chunk - 1) / per_chunk;
  std::vector<std::vector<FeatureScan>> parts = parallel::parallel_map(n_chunks, [&](std::size_t k) {
    const std::size_t lo = k * per_chunk;
    return scan_chunk(node, features.subspan(lo, std::min(per_chunk, n - lo)));
  });
  TERVANE_CHECK(parts.size() == n_chunks, "feature scan lost chunks");
  std::vector<FeatureScan> slots;
  slots.reserve(n);
  // Parts are appended in their order in `parts`, so slot i lines up with features[i] as long as
  // part k holds chunk k.
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(slots));
  return slots;
}

// A prescan winner is scored again by loss_chg before it is kept, so the stored gain and
// weights are the scorer's own.
void consistency_offer(BestSplit& best, const SplitScorer& scorer, const NumericScan& s,
                       std::uint32_t feature) {
  // The prescan gain must be finite and must beat the current best before any rescoring is done.
  if (!std::isfinite(s.gain) || !best.loses_to(s.gain, feature)) return;
  const auto scored = scorer.loss_chg(s.left.grad, s.left.hess, s.right.grad, s.right.hess);
  // Checked again with the rescored gain, which can differ from the prescan gain.
  if (!scored || !std::isfinite(scored->gain) || !best.loses_to(scored->gain, feature)) return;
  // A threshold scan becomes a Bin condition at its split bin. Any other scan kind becomes a split
  // on missing values.
  Condition cond = s.kind == ScanKind::Threshold ? Condition{condition::Bin{s.split_bin}}
                                                 : Condition{condition::Missing{}};
  best.replace(std::move(cond), scored->gain, s.left, s.right, scored->left_weight,
               scored->right_weight, feature, s.default_left, false);
}

// Walks every threshold of f and offers each candidate that loss_chg scores. It is used when the
// prescan reported a non-finite gain.
void plain_serial_scan(BestSplit& best, const NodeScan& node, std::uint32_t f) {
  const SplitScorer scorer = node.scorer(f);
  walk_thresholds(node.bins(f), node.lo(f), node.ctx.sums, node.index.dense,
                  [&](const Condition& cond, const GradStats& l, const GradStats& r, bool dl) {
                    const auto s = scorer.loss_chg(l.grad, l.hess, r.grad, r.hess);
                    if (s) offer_numeric_split(best, cond, *s, l, r, f, dl);
                  });
}

// Thresholds pay the reuse penalty of their feature and bin before the keep-best rule.
void penalised_serial_scan(BestSplit& best, const NodeScan& node, const HistReuse& reuse,
                           std::uint32_t f) {
  const SplitScorer scorer = node.scorer(f);
  walk_thresholds(node.bins(f), node.lo(f), node.ctx.sums, node.index.dense,
                  [&](const Condition& cond, const GradStats& l, const GradStats& r, bool dl) {
                    auto s = scorer.loss_chg(l.grad, l.hess, r.grad, r.hess);
                    if (!s) return;
                    const auto* bin = std::get_if<condition::Bin>(&cond);
                    // A Bin condition pays the penalty of its feature and bin. A Missing condition
                    // pays the feature's missing penalty.
                    s->gain -= bin ? reuse.bin_penalty(f, bin->bin) : reuse.missing_penalty(f);
                    offer_numeric_split(best, cond, *s, l, r, f, dl);
                  });
}

// Runs a fresh categorical sweep, with reuse penalties when `reuse` is set.
void offer_categories(BestSplit& best, const NodeScan& node, const HistReuse* reuse,
                      std::uint32_t f) {
  offer_categorical(best, f,
                    propose_categorical(node.bins(f), node.cut_values(f), node.scorer(f), f, reuse,
                                        node.ctx.sums.grad, node.ctx.sums.hess));
}

}  // namespace

// No interaction state means no narrowing. The span views the node's own vector, so the node must
// outlive its use.
std::optional<std::span<const std::uint32_t>> allowed_of(const NodeEntry& node) {
  if (!node.interaction) return std::nullopt;
  return std::span<const std::uint32_t>(node.interaction->allowed);
}

// The child takes the sums and weight of its side of the parent's split, and its own bounds, id,
// row count and seed.
SplitContext child_context(const BestSplit& parent_split, const NodeEntry& child, bool is_left) {
  const BestSplit& b = parent_split;
  return SplitContext{is_left ? b.left : b.right,
                      child.bounds,
                      child.node_id,
                      child.rows.size(),
                      is_left ? b.left_weight : b.right_weight,
                      child.tree_seed};
}

SplitSearch::SplitSearch(const config::TrainingParams& params, HistReuse* reuse_)
    : mode(mode_of(params)), path_smooth(params.path_smooth), config(params), reuse(reuse_) {}

bool SplitSearch::plain_standard() const noexcept {
  return std::holds_alternative<StandardMode>(mode) && reuse == nullptr;
}

// True for either non-standard mode when path_smooth > 0, extra-trees mode included.
bool SplitSearch::smooths_leaves() const noexcept {
  return !std::holds_alternative<StandardMode>(mode) && path_smooth > 0.0;
}

std::vector<std::uint32_t> SplitSearch::search_list(
    const data::GHistIndex& index, std::span<const std::uint32_t> features,
    std::optional<std::span<const std::uint32_t>> allowed) const {
  std::vector<std::uint32_t> list = allowed_features(features, allowed);
  for (const std::uint32_t f : list) {
    // Every listed feature must index a feature of `index`.
    TERVANE_CHECK(f < index.n_features, "sampled feature past the index's features");
  }
  return list;
}

BestSplit SplitSearch::evaluate(const data::GHistIndex& index, std::span<const GradStats> hist,
                                std::span<const std::uint32_t> features,
                                std::optional<std::span<const std::uint32_t>> allowed,
                                const SplitContext& ctx) const {
  // An empty search list returns a default BestSplit.
  TERVANE_CHECK(hist.size() == index.total_bins(), "node histogram length differs from the bins");
  const std::vector<std::uint32_t> list = search_list(index, features, allowed);
  BestSplit best;
  if (list.empty()) return best;
  if (std::holds_alternative<StandardMode>(mode)) {
    evaluate_standard(index, hist, list, ctx, best);
  } else {
    evaluate_alternative(index, hist, list, ctx, best);
  }
  return best;
}

std::vector<FeatureScan> SplitSearch::prescan_block(
    const data::GHistIndex& index, std::span<const GradStats> hist,
    std::span<const std::uint32_t> features, const SplitContext& ctx,
    std::optional<std::span<const std::uint32_t>> live) const {
  const NodeScan node = node_scan(index, hist, config, ctx);
  // Runs on the calling thread. With `live` given, only the live bins feed the numeric prefixes.
  return live ? scan_live(node, features, *live) : scan_chunk(node, features);
}

void SplitSearch::evaluate_standard(const data::GHistIndex& index,
                                    std::span<const GradStats> hist,
                                    std::span<const std::uint32_t> features,
                                    const SplitContext& ctx, BestSplit& best) const {
  std::vector<FeatureScan> slots;
  // With reuse the prescan is skipped and `slots` stays empty, so offer_scanned scans every
  // feature serially with penalties.
  if (reuse == nullptr) slots = prescan(node_scan(index, hist, config, ctx), features);
  offer_scanned(index, hist, features, ctx, slots, best);
}

void SplitSearch::offer_scanned(const data::GHistIndex& index, std::span<const GradStats> hist,
                                std::span<const std::uint32_t> features,
                                const SplitContext& ctx, std::span<FeatureScan> slots,
                                BestSplit& best) const {
  // Without reuse there must be one slot per feature. With reuse the slots are never read.
  TERVANE_CHECK(reuse != nullptr || slots.size() == features.size(), "prescan lost features");
  const NodeScan node = node_scan(index, hist, config, ctx);
  // Offers are made in list order, however the prescan was split into blocks.
  for (std::size_t i = 0; i < features.size(); ++i) {
    const std::uint32_t f = features[i];
    if (index.cuts.is_categorical(f)) {
      // Prescanned proposals are moved out of their slot. Otherwise, including whenever reuse is
      // set, the sweep runs here.
      if (reuse == nullptr && slots[i].categorical) {
        offer_categorical(best, f, std::move(*slots[i].categorical));
      } else {
        offer_categories(best, node, reuse, f);
      }
      continue;
    }
    if (!node.scanned(f)) continue;
    if (reuse != nullptr) {
      penalised_serial_scan(best, node, *reuse, f);
      continue;
    }
    ScanResult r = slots[i].numeric;
    // A Declined slot means no prescan ran for f, so the scan is done now.
    if (r.outcome == ScanOutcome::Declined) {
      ScanScratchLease lease;
      r = node.input(f).scan(lease.first());
    }
    switch (r.outcome) {
      case ScanOutcome::Declined:
      case ScanOutcome::NoSplit:
        break;
      // A non-finite gain from the scan falls back to the threshold-by-threshold walk.
      case ScanOutcome::NonFiniteGain:
        plain_serial_scan(best, node, f);
        break;
      case ScanOutcome::Found:
        consistency_offer(best, node.scorer(f), r.scan, f);
        break;
    }
  }
}

}  // namespace tervane::tree::builder::hist_tree
