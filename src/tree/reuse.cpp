/*
 * Records which features, numeric thresholds (as f32 bit patterns) and category sets earlier trees
 * split on, and prices a candidate split by how much of that it reuses. ReuseSet is filled by
 * from_params and record_tree and can be narrowed to a feature list by select. HistReuse copies a
 * ReuseSet for one tree grown on a binned index and turns the known thresholds into per-bin flags
 * once, in its constructor. It then answers penalty queries and takes mark_split updates as splits
 * are applied, with only its category sets read and written under a lock.
 */
#include "tree/reuse.h"

#include <bit>

#include "panic.h"
#include "tree/categories.h"

namespace tervane::tree {

std::optional<ReuseSet> ReuseSet::from_params(std::uint64_t n_features,
                                              std::span<const RegTree> trees,
                                              double toad_penalty_feature,
                                              double toad_penalty_threshold) {
  // With both penalties at zero no set is built, so the caller has nothing to subtract.
  if (toad_penalty_feature == 0.0 && toad_penalty_threshold == 0.0) return std::nullopt;
  ReuseSet set;
  set.feature_used.assign(n_features, 0);
  set.thresholds.resize(n_features);
  set.category_sets.resize(n_features);
  set.feature_penalty = static_cast<float>(toad_penalty_feature);
  set.threshold_penalty = static_cast<float>(toad_penalty_threshold);
  for (const RegTree& tree : trees) set.record_tree(tree);
  return set;
}

void ReuseSet::record_tree(const RegTree& tree) {
  for (const Node& node : tree.nodes) {
    // Leaves carry no split and record nothing.
    if (node.is_leaf()) continue;
    const std::uint32_t f = node.split_feature;
    TERVANE_CHECK(f < feature_used.size(), "recorded split feature out of range");
    feature_used[f] = 1;
    if (node.is_categorical) {
      TERVANE_CHECK(node.cat_begin <= node.cat_end && node.cat_end <= tree.categories.size(),
                    "recorded category range out of range");
      const std::span<const std::uint32_t> codes(tree.categories.data() + node.cat_begin,
                                                 node.cat_end - node.cat_begin);
      // The slice [cat_begin, cat_end) of the tree's shared category array is this node's set,
      // stored canonicalized so lookups that canonicalize the same way match regardless of how the
      // codes were listed.
      category_sets[f].insert(canonical_categories(codes));
    } else {
      // Thresholds are matched by exact bit pattern, so for example 0.0 and -0.0 count as
      // different thresholds.
      thresholds[f].insert(std::bit_cast<std::uint32_t>(node.split_cond));
    }
  }
}

double ReuseSet::categorical_penalty(std::uint32_t feature,
                                     std::span<const std::uint32_t> codes) const {
  TERVANE_CHECK(feature < feature_used.size(), "penalty feature out of range");
  // A feature no recorded tree used pays both penalties whatever the codes, e.g. 0.5 + 0.25 gives
  // 0.75, summed in f32.
  if (!feature_used[feature]) return static_cast<double>(feature_penalty + threshold_penalty);
  return category_sets[feature].contains(canonical_categories(codes))
             ? 0.0
             : static_cast<double>(threshold_penalty);
}

// Entry i of the result copies the records of listed[i], so the result is independent of this set
// and numbered by list position.
ReuseSet ReuseSet::select(std::span<const std::uint32_t> listed) const {
  ReuseSet out;
  out.feature_penalty = feature_penalty;
  out.threshold_penalty = threshold_penalty;
  for (const std::uint32_t f : listed) {
    TERVANE_CHECK(f < feature_used.size(), "selected feature out of range");
    out.feature_used.push_back(feature_used[f]);
    out.thresholds.push_back(thresholds[f]);
    out.category_sets.push_back(category_sets[f]);
  }
  return out;
}

// The used flags and category sets are copied because mark_split changes them during growth.
HistReuse::HistReuse(const ReuseSet& reuse, const data::GHistIndex& index)
    : feature_used_(reuse.feature_used),
      category_sets_(reuse.category_sets),
      feature_penalty_(reuse.feature_penalty),
      threshold_penalty_(reuse.threshold_penalty) {
  const data::HistCuts& cuts = index.cuts;
  const std::uint64_t n = feature_used_.size();
  // The index must describe exactly n features: n+1 cut offsets whose last equals the total number
  // of cut values.
  TERVANE_CHECK(cuts.cut_ptrs.size() == n + 1 && cuts.feature_types.size() == n &&
                    cuts.cut_values.size() == cuts.cut_ptrs.back(),
                "reuse records and binned index disagree on the features");
  bin_used_.assign(cuts.cut_values.size(), 0);
  missing_used_.assign(n, 0);
  for (std::uint64_t f = 0; f < n; ++f) {
    const std::set<std::uint32_t>& known = reuse.thresholds[f];
    missing_used_[f] = known.contains(kMissingThresholdBits) ? 1 : 0;
    // Categorical features and features with no recorded threshold keep every bin unflagged, so a
    // used feature with no known threshold pays the threshold penalty on each bin.
    if (cuts.is_categorical(f) || known.empty()) continue;
    for (std::uint32_t b = cuts.cut_ptrs[f]; b < cuts.cut_ptrs[f + 1]; ++b) {
      // Bin b is free only when its cut value has the same bit pattern as a recorded threshold; a
      // recorded threshold equal to no cut value frees nothing.
      bin_used_[b] = known.contains(std::bit_cast<std::uint32_t>(cuts.cut_values[b])) ? 1 : 0;
    }
  }
}

void HistReuse::check_feature(std::uint32_t feature) const {
  TERVANE_CHECK(feature < feature_used_.size(), "penalty feature out of range");
}

float HistReuse::bin_penalty(std::uint32_t feature, std::uint64_t bin) const {
  check_feature(feature);
  // The bin is a global index into cut_values and is checked only against their total, not against
  // this feature's range.
  TERVANE_CHECK(bin < bin_used_.size(), "split bin past the end of the cut values");
  if (!feature_used_[feature]) return unused_feature_penalty();
  return bin_used_[bin] ? 0.0f : threshold_penalty_;
}

float HistReuse::missing_penalty(std::uint32_t feature) const {
  check_feature(feature);
  if (!feature_used_[feature]) return unused_feature_penalty();
  return missing_used_[feature] ? 0.0f : threshold_penalty_;
}

double HistReuse::categorical_penalty(std::uint32_t feature,
                                      std::span<const std::uint32_t> codes) const {
  check_feature(feature);
  if (!feature_used_[feature]) return static_cast<double>(unused_feature_penalty());
  // Canonicalizing before taking the lock keeps the locked section to the lookup alone.
  const std::vector<std::uint32_t> canonical = canonical_categories(codes);
  const std::lock_guard<std::mutex> hold(category_lock_);
  return category_sets_[feature].contains(canonical) ? 0.0
                                                     : static_cast<double>(threshold_penalty_);
}

void HistReuse::mark_split(std::uint32_t feature, const Condition& condition) {
  check_feature(feature);
  feature_used_[feature] = 1;
  // Any condition that is neither Bin nor Categories marks the feature's missingness split.
  if (const auto* bin = std::get_if<condition::Bin>(&condition)) {
    TERVANE_CHECK(bin->bin < bin_used_.size(), "split bin past the end of the cut values");
    bin_used_[bin->bin] = 1;
  } else if (const auto* cats = std::get_if<condition::Categories>(&condition)) {
    std::vector<std::uint32_t> canonical = canonical_categories(cats->codes);
    const std::lock_guard<std::mutex> hold(category_lock_);
    category_sets_[feature].insert(std::move(canonical));
  } else {
    missing_used_[feature] = 1;
  }
}

}  // namespace tervane::tree
