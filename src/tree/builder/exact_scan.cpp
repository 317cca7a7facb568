/*
 * Finds, for one feature, each frontier slot's best split of a level. Numeric features walk the
 * feature's value-sorted run once per direction, carrying one running sum per slot; a candidate is
 * scored wherever a slot's value changes, and after each walk the slot's present values are tried
 * against its missing rows. A conservative bound built from the slot's current best skips scoring
 * where the plain gain cannot win. Categorical features collect per-slot, per-category sums, group
 * them by slot with a counting sort, and hand each slot's categories to `sweep_categorical`.
 * `scan_feature` must set each slot's `allowed` flag before either scan reads it.
 */
#include "tree/builder/exact_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include "panic.h"
#include "tree/categories.h"

namespace tervane::tree::builder::exact {
namespace {

// Margins of the pruning bound: they cover the f32 rounding of a candidate's gain, so a
// skipped candidate could not have won.
constexpr double kRelMargin = 1.9073486328125e-06;      // 2^-19
constexpr double kAbsMargin = 4.484155085839415e-44;    // 2^-144
constexpr double kOnePlus2m20 = 1.0000009536743164;     // 1 + 2^-20
constexpr double kOnePlus2m19 = 1.0000019073486328;     // 1 + 2^-19
constexpr float kMaxF32 = std::numeric_limits<float>::max();
constexpr std::size_t kPrefetchAhead = 32;

// Parallel spans over the same sorted run: entry i of `rows` is the dataset row whose value is
// entry i of `values`.
struct RunView {
  std::span<const std::uint32_t> rows;
  std::span<const float> values;
};

struct FeatureScan {
  const SplitConstants& constants;
  // Null when no reuse penalty applies.
  const ReuseSet* reuse;
  std::uint32_t feature;
  std::int8_t monotone;
};

// Pruning needs the plain gain G^2 / (H + lambda) on both sides: no bounds, monotone sign,
// L1 or step limit. It stays on only while the slot's best could not be replaced by an
// equal gain of this feature.
void refresh_bound(SlotState& st, const SlotNode& node, const BestSplit& best,
                   std::uint32_t feature, double lambda) {
  st.prune_on = st.prunable && best.feature <= feature;
  if (!st.prune_on) return;
  const double p = static_cast<double>(node.parent_gain);
  // Dividing the test in `pruned` by hl*hr gives gl²/hl + gr²/hr, inflated slightly, compared
  // against this bound, which is parent gain plus best gain lowered by margins.
  const double l = best.gain;
  st.bound = (p + l) - (std::abs(p) + std::abs(l)) * kRelMargin -
             ((2.0 * lambda + st.total.hess) * kOnePlus2m20 + 1.0) * kAbsMargin * kOnePlus2m20;
}

// Whether the bound shows that (left | right) cannot beat the slot's best.
inline bool pruned(const SlotState& st, const GradStats& left, const GradStats& right,
                   double lambda) {
  if (!st.prune_on) return false;
  const double hl = left.hess + lambda;
  const double hr = right.hess + lambda;
  // A non-positive hl or hr would flip the inequality after cross-multiplying, so such candidates
  // are always scored.
  if (!(hl > 0.0) || !(hr > 0.0)) return false;
  const double lhs = (left.grad * left.grad * hr + right.grad * right.grad * hl) * kOnePlus2m19;
  // Written as a negation so that a NaN comparison leaves the candidate unpruned.
  return !(lhs >= st.bound * hl * hr);
}

// Scores one candidate and keeps it when it beats the slot's best.
[[gnu::noinline]] void offer(const FeatureScan& scan, SlotState& st, const SlotNode& node,
                             BestSplit& best, const GradStats& left, const GradStats& right,
                             float threshold, bool default_left) {
  const SplitScorer scorer{scan.constants, node.bounds, node.parent_gain, scan.monotone};
  const auto scored = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
  // An empty result means the scorer rejected the candidate, so it is dropped.
  if (!scored) return;
  float gain = scored->gain;
  // The penalty is taken off in f32 before the comparison with the slot's best.
  if (scan.reuse != nullptr) gain -= numeric_penalty(*scan.reuse, scan.feature, threshold);
  if (!best.loses_to(gain, scan.feature)) return;
  best.replace(condition::Value{threshold}, gain, left, right, scored->left_weight,
               scored->right_weight, scan.feature, default_left, false);
  // A new best raises the bound for the remaining candidates.
  refresh_bound(st, node, best, scan.feature, scan.constants.lambda);
}

// Scores the candidate between the slot's last value and `value` unless pruned.
template <bool kForward>
inline void consider_between(const FeatureScan& scan, SlotState& st, const SlotNode& node,
                             BestSplit& best, const GradStats& acc, float value) {
  // Forward, acc holds the lower values and rest holds the higher ones plus missing rows, so
  // missing rows go right; backward, acc is the higher side and missing rows go left.
  const GradStats rest = st.total - acc;
  const GradStats& left = kForward ? acc : rest;
  const GradStats& right = kForward ? rest : acc;
  if (pruned(st, left, right, scan.constants.lambda)) return;
  offer(scan, st, node, best, left, right, midpoint_threshold(st.last, value), !kForward);
}

// Whether a candidate lies between the slot's last value and `value`: both sides reach
// min_child_weight and the values differ.
inline bool is_boundary(double acc_hess, double total_hess, float last, float value,
                        double mcw) {
  // acc_hess == 0 means the slot has no row behind it yet, so `last` is still the reset value.
  // Example: values 1, 1, 2 with hessian 1 each and mcw 1: at the third row acc is 2, last is 1,
  // so a candidate at 1.5 is scored.
  return acc_hess != 0.0 && acc_hess >= mcw && value != last && total_hess - acc_hess >= mcw;
}

// One pass over a feature's sorted run for every slot of the level.
template <bool kForward, class SlotId>
void run_pass(const FeatureScan& scan, const RunView& run, std::span<const SlotId> row_slot,
              std::span<const GradPair> grads, std::span<SlotState> states,
              std::span<const SlotNode> nodes, std::span<BestSplit> bests) {
  const double mcw = scan.constants.min_child_weight;
  const std::size_t n = run.rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = kForward ? k : n - 1 - k;
    // Slots and gradients are read in value order, at random rows: fetch a stretch ahead.
    if (k + kPrefetchAhead < n) {
      // Backward, k + 32 < n guarantees i >= 32, so the subtraction stays in range.
      const std::uint32_t ahead = run.rows[kForward ? i + kPrefetchAhead : i - kPrefetchAhead];
      __builtin_prefetch(&row_slot[ahead]);
      __builtin_prefetch(&grads[ahead]);
    }
    const std::uint32_t r = run.rows[i];
    const SlotId slot = row_slot[r];
    // A negative slot marks a row whose node is not on the frontier.
    if (slot < 0) continue;
    const auto s = static_cast<std::size_t>(slot);
    SlotState& st = states[s];
    if (!st.allowed) continue;
    const float v = run.values[i];
    if (is_boundary(st.acc.hess, st.total.hess, st.last, v, mcw)) {
      consider_between<kForward>(scan, st, nodes[s], bests[s], st.acc, v);
    }
    // The row is added only after the candidate, so the candidate splits just before this value.
    st.acc.add(grads[r]);
    st.last = v;
  }
}

template <bool kForward>
void pass(const FeatureScan& scan, const RunView& run, const SlotMap& row_slot,
          std::span<const GradPair> grads, std::span<SlotState> states,
          std::span<const SlotNode> nodes, std::span<BestSplit> bests) {
  // Running sums and last values restart each pass; total and pruning state carry over.
  for (SlotState& st : states) {
    st.acc = GradStats{};
    st.last = 0.0f;
  }
  // Dispatches on the map's width, instantiating run_pass for int8 or int32 slot ids.
  std::visit(
      [&](const auto& map) {
        run_pass<kForward>(scan, run, std::span(map), grads, states, nodes, bests);
      },
      row_slot.ids);
  // Every present value of the node on one side, its missing rows on the other.
  const double mcw = scan.constants.min_child_weight;
  // After the pass, `last` is the slot's largest present value (forward) or smallest (backward).
  for (std::size_t s = 0; s < states.size(); ++s) {
    SlotState& st = states[s];
    if (!st.allowed) continue;
    const GradStats rest = st.total - st.acc;
    if (!(st.acc.hess >= mcw && rest.hess >= mcw)) continue;
    const std::optional<float> threshold = end_threshold(st.last, kForward);
    if (!threshold) continue;
    const GradStats& left = kForward ? st.acc : rest;
    const GradStats& right = kForward ? rest : st.acc;
    if (pruned(st, left, right, scan.constants.lambda)) continue;
    offer(scan, st, nodes[s], bests[s], left, right, *threshold, !kForward);
  }
}

}  // namespace

bool SlotNode::allows(std::uint32_t feature) const {
  // A null interaction state lets every feature through.
  if (interaction == nullptr) return true;
  const auto& allowed = interaction->allowed;
  // `allowed` must be sorted ascending for the binary search.
  return std::binary_search(allowed.begin(), allowed.end(), feature);
}

float midpoint_threshold(float a, float b) noexcept {
  // The sum is taken in double so that two large floats do not overflow; if the halved result
  // still is not finite, each is halved in f32 first. Example: 1 and 3 give 2.
  float t = static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) * 0.5);
  if (!std::isfinite(t)) t = a * 0.5f + b * 0.5f;
  const float lower = std::min(a, b);
  const float higher = std::max(a, b);
  return t == lower ? higher : t;
}

std::optional<float> end_threshold(float last, bool forward) noexcept {
  // Example: last = 2 gives 4.000001 forward and about -0.000001 backward.
  const float step = std::abs(last) + 1e-6f;
  if (forward) {
    const float t = last + step;
    if (std::isfinite(t)) return t;
    // On overflow forward, the largest float still lies above any smaller `last`; at the maximum
    // itself there is none.
    if (last < kMaxF32) return kMaxF32;
    return std::nullopt;
  }
  const float t = last - step;
  return std::isfinite(t) ? t : -kMaxF32;
}

float numeric_penalty(const ReuseSet& reuse, std::uint32_t feature, float threshold) {
  TERVANE_CHECK(feature < reuse.feature_used.size(), "penalty feature out of range");
  // A feature not yet used pays both the feature and the threshold penalty.
  if (!reuse.feature_used[feature]) return reuse.feature_penalty + reuse.threshold_penalty;
  // Thresholds match by bit pattern, so 0.0 and -0.0 count as different.
  return reuse.thresholds[feature].contains(std::bit_cast<std::uint32_t>(threshold))
             ? 0.0f
             : reuse.threshold_penalty;
}

void Level::scan_feature(std::uint32_t feature, std::span<BestSplit> bests,
                         ScanScratch& scratch) const {
  TERVANE_CHECK(feature < columns.n_features() && feature < feature_types.size(),
                "scanned feature out of range");
  TERVANE_CHECK(bests.size() == slots.size(), "one best split per slot");
  scratch.states.resize(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    scratch.states[s].allowed = slots[s].allows(feature);
  }
  // The low bit of the feature's type selects the categorical scan.
  if ((feature_types[feature] & 1u) != 0) {
    scan_categorical(feature, bests, scratch);
  } else {
    scan_numeric(feature, bests, scratch);
  }
}

void Level::scan_numeric(std::uint32_t feature, std::span<BestSplit> bests,
                         ScanScratch& scratch) const {
  const SplitConstants& c = config.constants;
  const FeatureScan scan{c, reuse, feature, config.monotone_sign(feature)};
  // Pruning is enabled only when no reuse penalty, monotone sign, L1 term or step limit alters the
  // plain gain.
  const bool plain = prune && reuse == nullptr && scan.monotone == 0 && c.alpha == 0.0 &&
                     c.max_delta_step == 0.0 && c.lambda + c.min_child_weight >= 0.001;
  const std::span<SlotState> states(scratch.states);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    SlotState& st = states[s];
    st.total = slots[s].stats;
    // Each slot also needs unbounded weights and a finite parent gain.
    st.prunable = plain && slots[s].bounds.is_unbounded() && std::isfinite(slots[s].parent_gain);
    // `bests` may already hold a split from earlier features, so the bound starts from it.
    refresh_bound(st, slots[s], bests[s], feature, c.lambda);
  }
  const RunView run{columns.feature_rows(feature), columns.feature_values(feature)};
  // The forward pass runs only when the run has two distinct values and some row lacks one; with
  // no missing rows the backward pass meets the same partitions.
  const bool constant = !run.values.empty() && run.values.front() == run.values.back();
  const bool no_missing = run.rows.size() >= columns.n_rows;
  if (!constant && !no_missing) {
    pass<true>(scan, run, row_slot, gradients, states, slots, bests);
  }
  pass<false>(scan, run, row_slot, gradients, states, slots, bests);
}

void Level::scan_categorical(std::uint32_t feature, std::span<BestSplit> bests,
                             ScanScratch& scratch) const {
  const auto rows = columns.feature_rows(feature);
  const auto values = columns.feature_values(feature);
  const std::size_t n_slots = slots.size();

  // The categories in run order (ascending), each once.
  auto& entries = scratch.entries;
  // The run is sorted by value, so equal codes are adjacent and each category is added once, with
  // zero sums.
  entries.clear();
  for (float v : values) {
    const std::uint32_t code = category_code(v);
    if (entries.empty() || entries.back().code != code) entries.push_back({code, GradStats{}});
  }

  // Per category, the sums of every slot that meets it; cells only for met pairs, so the
  // memory follows the run's length, not slots x categories.
  auto& sums = scratch.slot_sums;
  auto& touched = scratch.touched;
  auto& cells = scratch.cells;
  sums.assign(n_slots, GradStats{});
  touched.clear();
  cells.clear();
  auto& seen = scratch.seen;
  // seen stores category + 1, so zero means not yet met and sums need no clearing per category.
  seen.assign(n_slots, 0);
  std::uint32_t category = 0;
  // Records one cell for each slot met in the current category.
  const auto flush = [&] {
    for (std::uint32_t s : touched) cells.push_back({s, category, sums[s]});
    touched.clear();
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t code = category_code(values[i]);
    // Entries were built from the same values, so the category index advances in step with the
    // run.
    if (code != entries[category].code) {
      flush();
      ++category;
    }
    const std::uint32_t r = rows[i];
    const std::int32_t slot = row_slot.at(r);
    if (slot < 0) continue;
    const auto s = static_cast<std::uint32_t>(slot);
    if (!scratch.states[s].allowed) continue;
    // The slot's first row in this category restarts its sum.
    if (seen[s] != category + 1) {
      seen[s] = category + 1;
      sums[s] = GradStats{};
      touched.push_back(s);
    }
    sums[s].add(gradients[r]);
  }
  // Records the cells of the last category.
  flush();

  // Cells grouped by slot, categories ascending within each (a stable counting sort).
  auto& starts = scratch.slot_starts;
  // Counts per slot go one place right, then prefix sums give starts. Example: cells for slots 1,
  // 0, 1 with two slots give counts [0,1,2] and starts [0,1,3].
  starts.assign(n_slots + 1, 0);
  for (const auto& cell : cells) ++starts[cell.slot + 1];
  for (std::size_t s = 0; s < n_slots; ++s) starts[s + 1] += starts[s];
  auto& by_slot = scratch.by_slot;
  by_slot.resize(cells.size());
  auto& fill = scratch.slot_fill;
  fill.assign(starts.begin(), starts.end() - 1);
  // Cells are placed in their original order, so categories stay ascending within each slot.
  for (const auto& cell : cells) by_slot[fill[cell.slot]++] = cell;

  const SplitConstants& c = config.constants;
  const std::int8_t monotone = config.monotone_sign(feature);
  for (std::size_t s = 0; s < n_slots; ++s) {
    if (!scratch.states[s].allowed) continue;
    const SlotNode& node = slots[s];
    for (std::uint32_t k = starts[s]; k < starts[s + 1]; ++k) {
      // Only this slot's categories get sums; the others stay zero from the last reset.
      entries[by_slot[k].category].stats = by_slot[k].stats;
    }
    const SplitScorer scorer{c, node.bounds, node.parent_gain, monotone};
    sweep_categorical(bests[s], entries, scorer, feature, reuse, node.stats.grad,
                      node.stats.hess);
    // Zeroing just the cells written leaves entries all zero for the next slot.
    for (std::uint32_t k = starts[s]; k < starts[s + 1]; ++k) {
      entries[by_slot[k].category].stats = GradStats{};
    }
  }
}

}  // namespace tervane::tree::builder::exact
