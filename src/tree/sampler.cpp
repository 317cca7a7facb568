/*
 * Picks feature subsets without replacement, either by a uniform Fisher-Yates shuffle or by
 * weighted exponential keys compared in f32 total order. ColumnSampler layers these draws: once
 * per tree at construction, once per depth on the first sample at that depth, then once per node.
 * For a given fraction, both draw and draw_tracked consume the generator the same way however many
 * positions are tracked. That lets a renumbered sampler hand nodes list-local ids while following
 * the same random sequence as an unrenumbered one. Drawn sets are cached as shared vectors, and
 * renumber must come before any set is handed out.
 */
#include "tree/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "panic.h"

namespace tervane::tree {
namespace {

// Saturating f32 -> u64 truncation; NaN gives 0.
std::uint64_t saturating_count(float x) {
  // Written as a negated comparison so that NaN, zero and negative values all give 0.
  if (!(x > 0.0f)) return 0;
  // The constant is 2^64, one past the u64 range, so anything at or above it saturates.
  if (x >= 18446744073709551616.0f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(x);
}

// Total order of f32 as a signed integer key.
std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  // For a negative float the arithmetic shift yields all ones, and the xor flips the low 31 bits
  // so more negative floats get smaller keys; non-negative floats keep their bits. Signed
  // comparison of keys then follows float order.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::size_t drawn_count(std::size_t n, float fraction) {
  // The count is truncated, capped at n and raised to 1, e.g. n=10 with fraction 0.25 gives 2,
  // while fraction 0.05 gives 0 and then 1, so k is never 0.
  const std::size_t k = static_cast<std::size_t>(
      std::min<std::uint64_t>(saturating_count(fraction * static_cast<float>(n)), n));
  return k == 0 ? 1 : k;
}

// The weighted draw's key of every position, one generator output each, in order.
std::vector<std::int32_t> weighted_keys(Rng& rng, std::span<const float> w,
                                        std::span<const std::uint32_t> features) {
  // Requires a non-empty list; draw returns before reaching here when it is empty.
  const std::uint32_t max_feature = *std::max_element(features.begin(), features.end());
  TERVANE_CHECK(max_feature < w.size(), "feature weight index out of range");
  std::vector<std::int32_t> keys;
  keys.reserve(features.size());
  for (std::uint32_t f : features) {
    const float u = rng.next_f32();
    // Weights are floored at 1e-6 so a zero or negative weight neither divides by zero nor flips
    // the key's sign. Since log(u) is at most 0 for u up to 1, a larger weight pulls the key
    // toward 0, making it greater and more likely kept.
    const float weight = w[f] > 1e-6f ? w[f] : 1e-6f;
    keys.push_back(total_order_key(std::log(u) / weight));
  }
  return keys;
}

// The weighted draw keeps the k greatest keys, the earlier position first among equal keys:
// whether position p is kept, given the position of the k-th kept.
struct KeyedCut {
  std::span<const std::int32_t> keys;
  std::size_t last = 0;

  KeyedCut(std::span<const std::int32_t> keys_, std::size_t k) : keys(keys_) {
    std::vector<std::uint32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
      return keys[a] != keys[b] ? keys[a] > keys[b] : a < b;
    };
    // After nth_element the element at k-1 is the k-th under the same order keeps() uses, so k
    // must be at least 1.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(), before);
    last = order[k - 1];
  }
  bool keeps(std::size_t p) const {
    // Ties with the cut key are kept only at or before the cut's position, matching the
    // comparator's tie-break.
    return keys[p] != keys[last] ? keys[p] > keys[last] : p <= last;
  }
};

// Flags of the positions the uniform draw keeps: a Fisher-Yates shuffle from the end whose
// first k slots are kept. Steps whose slots all lie below k only advance the generator.
std::vector<std::uint8_t> shuffled_keep(Rng& rng, std::size_t n, std::size_t k) {
  std::vector<std::uint32_t> slots(n);
  std::iota(slots.begin(), slots.end(), 0u);
  std::size_t i = n;
  // Each step fixes slot i-1, so after stopping at k the first k slots hold exactly the kept
  // positions.
  for (; i > k; --i) std::swap(slots[i - 1], slots[rng.below(i)]);
  // These steps only permute the kept slots among themselves, but they still consume the generator
  // so its state matches a full shuffle.
  for (; i > 1; --i) rng.below(i);
  std::vector<std::uint8_t> keep(n, 0);
  // Flags are indexed by position, so callers read kept positions in ascending order.
  for (std::size_t s = 0; s < k; ++s) keep[slots[s]] = 1;
  return keep;
}

// Where the uniform draw's shuffle takes the tracked positions (ascending), following only
// them: a step moves one only when either of its slots holds one. Slots at or past k are
// final once passed, and steps below k only advance the generator.
std::vector<std::uint32_t> tracked_slots(Rng& rng, std::size_t n, std::size_t k,
                                         std::span<const std::uint32_t> tracked) {
  std::vector<std::uint32_t> slot(tracked.begin(), tracked.end());
  // A bitmap of the slots currently holding a tracked position; holder maps such a slot back to
  // its index in tracked.
  std::vector<std::uint64_t> held((n + 63) / 64, 0);
  std::unordered_map<std::uint32_t, std::uint32_t> holder;  // slot -> index into tracked
  const auto is_held = [&](std::size_t s) { return (held[s / 64] >> (s % 64)) & 1u; };
  const auto set_held = [&](std::size_t s, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (s % 64);
    held[s / 64] = on ? held[s / 64] | bit : held[s / 64] & ~bit;
  };
  for (std::uint32_t t = 0; t < tracked.size(); ++t) {
    set_held(tracked[t], true);
    holder[tracked[t]] = t;
  }
  std::size_t i = n;
  for (; i > k; --i) {
    const std::size_t last = i - 1;
    const std::size_t j = rng.below(i);
    const bool last_held = is_held(last);
    const bool j_held = is_held(j);
    // A swap of two untracked slots, or of a slot with itself, moves nothing that is followed.
    if ((!last_held && !j_held) || j == last) continue;
    // The slot `last` is never visited again: only j's holder needs keeping up.
    if (j_held) slot[holder[static_cast<std::uint32_t>(j)]] = static_cast<std::uint32_t>(last);
    if (last_held) {
      const std::uint32_t t = holder[static_cast<std::uint32_t>(last)];
      slot[t] = static_cast<std::uint32_t>(j);
      holder[static_cast<std::uint32_t>(j)] = t;
    }
    // Slot j now holds a tracked item exactly when `last` did. A holder entry left stale at j is
    // harmless, because it is only read while j's bit is set.
    set_held(j, last_held);
  }
  // The same generator calls as in shuffled_keep keep both draw paths in step.
  for (; i > 1; --i) rng.below(i);
  // A tracked position is kept exactly when its final slot is below k.
  return slot;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> draw(Rng& rng, std::optional<std::span<const float>> weights,
                                               std::span<const std::uint32_t> features,
                                               float fraction) {
  const std::size_t n = features.size();
  // A NaN fraction fails this test and draws a single feature, since its count truncates to 0 and
  // is then raised to 1.
  if (n == 0 || fraction >= 1.0f) return std::nullopt;
  const std::size_t k = drawn_count(n, fraction);
  std::vector<std::uint32_t> chosen;
  chosen.reserve(k);
  if (!weights) {
    const std::vector<std::uint8_t> keep = shuffled_keep(rng, n, k);
    for (std::size_t p = 0; p < n; ++p) {
      if (keep[p]) chosen.push_back(features[p]);
    }
  } else {
    const std::vector<std::int32_t> keys = weighted_keys(rng, *weights, features);
    const KeyedCut cut(keys, k);
    for (std::size_t p = 0; p < n; ++p) {
      if (cut.keeps(p)) chosen.push_back(features[p]);
    }
  }
  // Both paths collect in position order, so a sort is needed only when the input list itself is
  // not ascending.
  if (!std::is_sorted(chosen.begin(), chosen.end())) std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::optional<std::vector<std::uint32_t>> draw_tracked(Rng& rng,
                                                       std::optional<std::span<const float>> weights,
                                                       std::span<const std::uint32_t> features,
                                                       float fraction,
                                                       std::span<const std::uint32_t> tracked) {
  const std::size_t n = features.size();
  if (n == 0 || fraction >= 1.0f) return std::nullopt;
  const std::size_t k = drawn_count(n, fraction);
  std::vector<std::uint32_t> chosen;
  // The uniform path follows only the tracked positions, avoiding the full shuffle's n-entry
  // arrays.
  if (!weights) {
    const std::vector<std::uint32_t> slot = tracked_slots(rng, n, k, tracked);
    for (std::uint32_t t = 0; t < slot.size(); ++t) {
      if (slot[t] < k) chosen.push_back(t);
    }
  } else {
    // The weighted path still computes every position's key, because the cut depends on all of
    // them.
    const std::vector<std::int32_t> keys = weighted_keys(rng, *weights, features);
    const KeyedCut cut(keys, k);
    for (std::uint32_t t = 0; t < tracked.size(); ++t) {
      if (cut.keeps(tracked[t])) chosen.push_back(t);
    }
  }
  return chosen;
}

ColumnSampler::ColumnSampler(std::uint64_t n_features,
                             std::optional<std::span<const float>> feature_weights,
                             std::uint64_t seed, double colsample_bytree,
                             double colsample_bylevel, double colsample_bynode)
    : n_features_(n_features),
      rng_(seed),
      seed_(seed),
      colsample_bylevel_(static_cast<float>(colsample_bylevel)),
      colsample_bynode_(static_cast<float>(colsample_bynode)) {
  if (feature_weights) {
    TERVANE_CHECK(feature_weights->size() == n_features,
                  "feature weights do not match the number of features");
    feature_weights_ = feature_weights;
  }
  // Feature ids are u32, so up to 2^32 features fit.
  TERVANE_CHECK(n_features <= std::uint64_t{0xFFFFFFFF} + 1, "feature count beyond u32 ids");
  // A tree that keeps every feature lists them only when a level draws from them.
  if (!(static_cast<float>(colsample_bytree) >= 1.0f)) {
    auto drawn = draw(rng_, weights(), *tree_drawn(), static_cast<float>(colsample_bytree));
    if (drawn) tree_drawn_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(*drawn));
  }
}

ColumnSampler ColumnSampler::over(std::span<const std::uint32_t> features, std::uint64_t seed) {
  // Fractions of 1 mean the constructor draws nothing and the generator is left untouched.
  ColumnSampler s(0, std::nullopt, seed, 1.0, 1.0, 1.0);
  s.tree_drawn_ = std::make_shared<const std::vector<std::uint32_t>>(features.begin(), features.end());
  return s;
}

void ColumnSampler::renumber(SharedFeatures listed) {
  // Sets already cached or handed out carry the old numbering, so renumbering is refused after the
  // first one.
  TERVANE_CHECK(level_drawn_.empty() && !tree_handed_, "features renumbered after nodes were handed some");
  listed_ = std::move(listed);
}

const SharedFeatures& ColumnSampler::tree_drawn() {
  if (!tree_drawn_) {
    std::vector<std::uint32_t> all(n_features_);
    std::iota(all.begin(), all.end(), std::uint32_t{0});
    tree_drawn_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(all));
  }
  return tree_drawn_;
}

const SharedFeatures& ColumnSampler::tree_set() {
  if (tree_handed_) return tree_handed_;
  // When the tree kept every feature, every listed feature is in the draw, so its handed set is
  // simply 0..size-1, built without listing every feature.
  if (listed_ && !tree_drawn_) {
    std::vector<std::uint32_t> every(listed_->size());
    std::iota(every.begin(), every.end(), std::uint32_t{0});
    tree_handed_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(every));
  } else {
    tree_handed_ = handed(tree_drawn());
  }
  return tree_handed_;
}

SharedFeatures ColumnSampler::handed(const SharedFeatures& drawn) const {
  if (!listed_) return drawn;
  const std::vector<std::uint32_t>& listed = *listed_;
  std::vector<std::uint32_t> out;
  // Both branches need ascending inputs and yield ascending list indexes. Searching whichever side
  // is larger keeps the cost at the smaller size times a log. For example, listed {2,5,9} and
  // drawn {1,2,9} give {0,2}.
  if (drawn->size() > listed.size()) {
    // A large draw (ascending): each listed feature looked up in it.
    for (std::uint32_t i = 0; i < listed.size(); ++i) {
      if (std::binary_search(drawn->begin(), drawn->end(), listed[i])) out.push_back(i);
    }
  } else {
    for (const std::uint32_t f : *drawn) {
      const auto at = std::lower_bound(listed.begin(), listed.end(), f);
      if (at != listed.end() && *at == f) out.push_back(static_cast<std::uint32_t>(at - listed.begin()));
    }
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(out));
}

FeatureSet ColumnSampler::sample(std::uint64_t depth) {
  // With no level or node sampling every node shares the cached tree set and the generator is not
  // advanced.
  if (colsample_bylevel_ >= 1.0f && colsample_bynode_ >= 1.0f) return FeatureSet(tree_set());
  if (level_drawn_.size() <= depth) {
    level_drawn_.resize(depth + 1);
    level_handed_.resize(depth + 1);
  }
  // Only the first node sampled at a depth draws that depth's level; later nodes at the same depth
  // reuse it.
  if (!level_drawn_[depth]) {
    const SharedFeatures& tree = tree_drawn();
    auto drawn = draw(rng_, weights(), *tree, colsample_bylevel_);
    if (drawn) {
      level_drawn_[depth] = std::make_shared<const std::vector<std::uint32_t>>(std::move(*drawn));
      level_handed_[depth] = handed(level_drawn_[depth]);
    } else {
      // When the level draw keeps everything, the level is the tree's set, shared rather than
      // copied.
      level_drawn_[depth] = tree;
      level_handed_[depth] = tree_set();
    }
  }
  return node_draw(depth);
}

FeatureSet ColumnSampler::node_draw(std::uint64_t depth) {
  const std::vector<std::uint32_t>& level = *level_drawn_[depth];
  if (!listed_) {
    auto node = draw(rng_, weights(), level, colsample_bynode_);
    if (node) return FeatureSet(std::move(*node));
    // When the node draw keeps everything, the node shares the cached level set.
    return FeatureSet(level_drawn_[depth]);
  }
  // Only the listed features' fate in the draw matters.
  std::vector<std::uint32_t> tracked;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < listed_->size(); ++i) {
    // A listed feature absent from this level is neither tracked nor handed out.
    const auto at = std::lower_bound(level.begin(), level.end(), (*listed_)[i]);
    if (at == level.end() || *at != (*listed_)[i]) continue;
    tracked.push_back(static_cast<std::uint32_t>(at - level.begin()));
    ids.push_back(i);
  }
  // Uses the same generator calls draw would make over the whole level, so the sequence does not
  // depend on renumbering.
  auto chosen = draw_tracked(rng_, weights(), level, colsample_bynode_, tracked);
  if (!chosen) return FeatureSet(level_handed_[depth]);
  // Maps each index into tracked back to the feature's place in the listed numbering; both stay
  // ascending.
  for (std::uint32_t& t : *chosen) t = ids[t];
  return FeatureSet(std::move(*chosen));
}

}  // namespace tervane::tree
