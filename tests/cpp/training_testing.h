#pragma once
// Helpers of the training tests: small generated datasets, parameters from JSON maps, a metric
// that captures evaluation margins, and a bit-for-bit model comparison.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "metric/custom_metric.h"
#include "model/model.h"
#include "rng.h"
#include "test_config_support.h"

namespace tervane::training_testing {

// rows x cols features from a fixed generator (a share of them missing), and labels from
// `label(x row)`.
template <class Label>
data::DMatrix make_data(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed, double missing,
                        Label&& label) {
  Rng rng(seed);
  std::vector<float> x(rows * cols);
  std::vector<float> y(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const float v = static_cast<float>(rng.next_f64() * 4.0 - 2.0);
      x[r * cols + c] = rng.next_f64() < missing ? NAN : v;
    }
    y[r] = label(std::span<const float>(x).subspan(r * cols, cols));
  }
  return data::DMatrix::from_dense_vec(std::move(x), rows, cols).with_label_matrix(y, 1);
}

inline float value_or_zero(float v) { return std::isnan(v) ? 0.0f : v; }

// Feature i of a row, 0 when missing or when the row is narrower (a one-column dataset).
inline float feature_or_zero(std::span<const float> x, std::size_t i) {
  return i < x.size() ? value_or_zero(x[i]) : 0.0f;
}

// A smooth regression target.
inline data::DMatrix regression(std::uint64_t rows, std::uint64_t cols = 5, std::uint64_t seed = 7,
                                double missing = 0.05) {
  return make_data(rows, cols, seed, missing, [](std::span<const float> x) {
    return 2.0f * value_or_zero(x[0]) - feature_or_zero(x, 1) * value_or_zero(x[2 % x.size()]) + 0.5f;
  });
}

// Labels 0 / 1.
inline data::DMatrix binary(std::uint64_t rows, std::uint64_t cols = 5, std::uint64_t seed = 11) {
  return make_data(rows, cols, seed, 0.05, [](std::span<const float> x) {
    return value_or_zero(x[0]) + 0.5f * feature_or_zero(x, 1) > 0.2f ? 1.0f : 0.0f;
  });
}

// Labels 0 .. 2.
inline data::DMatrix three_classes(std::uint64_t rows, std::uint64_t cols = 5, std::uint64_t seed = 13) {
  return make_data(rows, cols, seed, 0.05, [](std::span<const float> x) {
    const float v = value_or_zero(x[0]) + feature_or_zero(x, 1);
    return v < -0.7f ? 0.0f : (v < 0.7f ? 1.0f : 2.0f);
  });
}

inline config::TrainingParams params(std::string_view map_json) {
  return config::testing::params(map_json);
}

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

inline void expect_same_bits(std::span<const float> a, std::span<const float> b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(bits(a[i]), bits(b[i])) << "at " << i << ": " << a[i] << " vs " << b[i];
  }
}

// A custom metric that keeps the predictions it last scored in `out`, to read an evaluation
// set's margins back out of training.
inline std::unique_ptr<metric::Metric> capture_metric(std::shared_ptr<std::vector<float>> out) {
  return std::make_unique<metric::CustomMetric>(
      "capture",
      [out](std::span<const float> preds, std::span<const float>, metric::Weights) {
        out->assign(preds.begin(), preds.end());
        return 0.0;
      },
      false);
}

// Trees, weights and intercepts equal bit for bit.
inline void expect_same_model(const model::BoostedModel& a, const model::BoostedModel& b) {
  expect_same_bits(a.base_score, b.base_score);
  ASSERT_EQ(a.tree_weights.weights.has_value(), b.tree_weights.weights.has_value());
  if (a.tree_weights.weights) expect_same_bits(*a.tree_weights.weights, *b.tree_weights.weights);
  EXPECT_EQ(a.best_iteration, b.best_iteration);
  ASSERT_EQ(a.trees().size(), b.trees().size());
  for (std::size_t t = 0; t < a.trees().size(); ++t) {
    const tree::RegTree& x = a.trees()[t];
    const tree::RegTree& y = b.trees()[t];
    ASSERT_EQ(x.nodes.size(), y.nodes.size()) << "tree " << t;
    for (std::size_t i = 0; i < x.nodes.size(); ++i) {
      const tree::Node& m = x.nodes[i];
      const tree::Node& n = y.nodes[i];
      ASSERT_TRUE(m.split_feature == n.split_feature && bits(m.split_cond) == bits(n.split_cond) &&
                  m.default_left == n.default_left && m.left == n.left && m.right == n.right &&
                  bits(m.leaf_value) == bits(n.leaf_value) && bits(m.sum_hess) == bits(n.sum_hess) &&
                  bits(m.split_gain) == bits(n.split_gain))
          << "tree " << t << " node " << i;
    }
    EXPECT_EQ(x.categories, y.categories);
    expect_same_bits(x.leaf_vectors, y.leaf_vectors);
    ASSERT_EQ(x.linear.has_value(), y.linear.has_value()) << "tree " << t;
    if (x.linear) {
      EXPECT_EQ(x.linear->offsets, y.linear->offsets);
      EXPECT_EQ(x.linear->features, y.linear->features);
      EXPECT_EQ(x.linear->intercepts, y.linear->intercepts);
      EXPECT_EQ(x.linear->coeffs, y.linear->coeffs);
    }
  }
}

}  // namespace tervane::training_testing
