#pragma once
// The exact method's scan of one feature for every node of a level at once: the feature's
// sorted present values are walked in both directions, a candidate is scored between every
// two distinct values of a node, and after each pass the split of present against missing
// values is tried. Candidates that cannot beat a node's best are skipped by a conservative
// bound, so pruning never changes the result.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "grad_pair.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/categorical.h"
#include "tree/builder/sorted_columns.h"
#include "tree/gain.h"
#include "tree/reuse.h"

namespace tervane::tree::builder::exact {

// Each dataset row's slot in the level, -1 when its node is not on the frontier. One byte
// per row while the level has fewer than 128 slots, so that the map stays in cache while
// the scans read it at random rows.
struct SlotMap {
  std::variant<std::vector<std::int8_t>, std::vector<std::int32_t>> ids;

  std::int32_t at(std::size_t row) const {
    return std::visit([row](const auto& v) { return static_cast<std::int32_t>(v[row]); }, ids);
  }
};

// What the scans read of one frontier node.
struct SlotNode {
  GradStats stats;
  Bounds bounds;
  float parent_gain = 0.0f;
  const InteractionState* interaction = nullptr;  // null: every feature allowed

  bool allows(std::uint32_t feature) const;
};

// Per-pass state of one slot.
struct SlotState {
  GradStats acc;    // the side already passed
  GradStats total;  // the node's sums, missing rows included
  double bound = 0.0;
  float last = 0.0f;
  bool allowed = false;
  bool prunable = false;
  bool prune_on = false;
};

// Scratch of one scanning task, reused across its features.
struct ScanScratch {
  std::vector<SlotState> states;
  // Categorical features: per-slot sums of one category, the slots touched, and the
  // (slot, category, sums) records of the feature, then sorted by slot.
  struct CategoryCell {
    std::uint32_t slot = 0;
    std::uint32_t category = 0;
    GradStats stats;
  };
  std::vector<GradStats> slot_sums;
  std::vector<std::uint32_t> seen;  // per slot: the category last met, plus 1
  std::vector<std::uint32_t> touched;
  std::vector<CategoryCell> cells;
  std::vector<CategoryCell> by_slot;
  std::vector<std::uint32_t> slot_starts;
  std::vector<std::uint32_t> slot_fill;
  std::vector<CategoryEntry> entries;
};

struct Level {
  const BuilderConfig& config;
  const SortedColumns& columns;
  std::span<const std::uint8_t> feature_types;
  const SlotMap& row_slot;
  std::span<const GradPair> gradients;  // one pair per dataset row
  std::span<const SlotNode> slots;
  const ReuseSet* reuse = nullptr;
  bool prune = true;

  // Improves each slot's best split with the candidates of `feature`.
  void scan_feature(std::uint32_t feature, std::span<BestSplit> bests,
                    ScanScratch& scratch) const;

 private:
  void scan_numeric(std::uint32_t feature, std::span<BestSplit> bests,
                    ScanScratch& scratch) const;
  void scan_categorical(std::uint32_t feature, std::span<BestSplit> bests,
                        ScanScratch& scratch) const;
};

// The threshold between two distinct adjacent values: their midpoint, or the higher value
// when the midpoint rounds to the lower one, so lower < threshold <= higher.
float midpoint_threshold(float a, float b) noexcept;

// The threshold that puts every present value of a run ending at `last` on one side: above
// it (forward) or at most below it (backward). Nothing when no f32 lies above `last`.
std::optional<float> end_threshold(float last, bool forward) noexcept;

// Reuse penalty of a numeric threshold (f32 arithmetic).
float numeric_penalty(const ReuseSet& reuse, std::uint32_t feature, float threshold);

}  // namespace tervane::tree::builder::exact
