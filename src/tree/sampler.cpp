#include "tree/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "panic.h"

namespace tervane::tree {
namespace {

// Saturating f32 -> u64 truncation; NaN gives 0.
std::uint64_t saturating_count(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 18446744073709551616.0f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(x);
}

// Total order of f32 as a signed integer key.
std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> draw(Rng& rng, std::optional<std::span<const float>> weights,
                                               std::span<const std::uint32_t> features,
                                               float fraction) {
  const std::size_t n = features.size();
  if (n == 0 || fraction >= 1.0f) return std::nullopt;
  std::size_t k = static_cast<std::size_t>(
      std::min<std::uint64_t>(saturating_count(fraction * static_cast<float>(n)), n));
  if (k == 0) k = 1;

  std::vector<std::uint32_t> chosen;
  if (!weights) {
    chosen.assign(features.begin(), features.end());
    rng.shuffle(std::span<std::uint32_t>(chosen));
    chosen.resize(k);
  } else {
    const std::span<const float> w = *weights;
    const std::uint32_t max_feature = *std::max_element(features.begin(), features.end());
    TERVANE_CHECK(max_feature < w.size(), "feature weight index out of range");
    struct Keyed {
      std::int32_t key;
      std::uint32_t feature;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(n);
    for (std::uint32_t f : features) {
      const float u = rng.next_f32();
      const float weight = w[f] > 1e-6f ? w[f] : 1e-6f;
      keyed.push_back({total_order_key(std::log(u) / weight), f});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
    chosen.reserve(k);
    for (std::size_t i = 0; i < k; ++i) chosen.push_back(keyed[i].feature);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

ColumnSampler::ColumnSampler(std::uint64_t n_features,
                             std::optional<std::span<const float>> feature_weights,
                             std::uint64_t seed, double colsample_bytree,
                             double colsample_bylevel, double colsample_bynode)
    : rng_(seed),
      seed_(seed),
      colsample_bylevel_(static_cast<float>(colsample_bylevel)),
      colsample_bynode_(static_cast<float>(colsample_bynode)) {
  if (feature_weights) {
    TERVANE_CHECK(feature_weights->size() == n_features,
                  "feature weights do not match the number of features");
    feature_weights_.emplace(feature_weights->begin(), feature_weights->end());
  }
  TERVANE_CHECK(n_features <= std::uint64_t{0xFFFFFFFF} + 1, "feature count beyond u32 ids");
  std::vector<std::uint32_t> all(n_features);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  auto drawn = draw(rng_, weights(), all, static_cast<float>(colsample_bytree));
  tree_set_ = std::make_shared<const std::vector<std::uint32_t>>(drawn ? std::move(*drawn)
                                                                       : std::move(all));
}

ColumnSampler ColumnSampler::over(std::span<const std::uint32_t> features, std::uint64_t seed) {
  ColumnSampler s(0, std::nullopt, seed, 1.0, 1.0, 1.0);
  s.tree_set_ = std::make_shared<const std::vector<std::uint32_t>>(features.begin(), features.end());
  return s;
}

std::optional<std::span<const float>> ColumnSampler::weights() const {
  if (!feature_weights_) return std::nullopt;
  return std::span<const float>(*feature_weights_);
}

FeatureSet ColumnSampler::sample(std::uint64_t depth) {
  if (colsample_bylevel_ >= 1.0f && colsample_bynode_ >= 1.0f) return FeatureSet(tree_set_);
  if (level_cache_.size() <= depth) level_cache_.resize(depth + 1);
  SharedFeatures& level = level_cache_[depth];
  if (!level) {
    auto drawn = draw(rng_, weights(), *tree_set_, colsample_bylevel_);
    level = drawn ? std::make_shared<const std::vector<std::uint32_t>>(std::move(*drawn))
                  : tree_set_;
  }
  auto node = draw(rng_, weights(), *level, colsample_bynode_);
  if (node) return FeatureSet(std::move(*node));
  return FeatureSet(level);
}

}  // namespace tervane::tree
