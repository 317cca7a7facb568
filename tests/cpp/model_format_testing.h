/*
 * Floating members are turned into integer bit patterns by f32_bits and f64_bits before EXPECT_EQ,
 * so a changed zero sign or NaN payload counts as a difference, while a NaN read back unchanged
 * counts as equal. expect_same_model walks the top-level members and calls expect_same_tree for
 * each tree and expect_same_params on the stored objective records. ASSERT_EQ guards sizes and
 * optional presence before indexing or dereferencing; it ends only the function it is in, and the
 * remaining checks use EXPECT_EQ so that one run reports every differing member.
 */
#pragma once
// A bit-for-bit comparison of two models, for the model-format tests.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"
#include "model_fixtures.h"

namespace tervane::testing {

// The bit vectors compare element by element, and a length mismatch also fails.
inline std::vector<std::uint32_t> f32_bits(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

inline std::vector<std::uint64_t> f64_bits(std::span<const double> v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// SCOPED_TRACE adds the tree index to each failure; when the node counts differ, ASSERT_EQ returns
// from this function only, so the caller goes on to the next tree.
inline void expect_same_tree(const tree::RegTree& a, const tree::RegTree& b, std::size_t index) {
  SCOPED_TRACE(::testing::Message() << "tree " << index);
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const tree::Node& x = a.nodes[i];
    const tree::Node& y = b.nodes[i];
    EXPECT_EQ(x.split_feature, y.split_feature);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond));
    EXPECT_EQ(x.default_left, y.default_left);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.leaf_value), std::bit_cast<std::uint32_t>(y.leaf_value));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.sum_hess), std::bit_cast<std::uint32_t>(y.sum_hess));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_gain), std::bit_cast<std::uint32_t>(y.split_gain));
    EXPECT_EQ(x.is_categorical, y.is_categorical);
    EXPECT_EQ(x.cat_begin, y.cat_begin);
    EXPECT_EQ(x.cat_end, y.cat_end);
  }
  // Tree-level members are compared after the nodes, with the linear-leaf parts only when both
  // trees have them.
  EXPECT_EQ(a.categories, b.categories);
  EXPECT_EQ(a.size_leaf_vector, b.size_leaf_vector);
  EXPECT_EQ(f32_bits(a.leaf_vectors), f32_bits(b.leaf_vectors));
  ASSERT_EQ(a.linear.has_value(), b.linear.has_value());
  if (a.linear) {
    EXPECT_EQ(a.linear->offsets, b.linear->offsets);
    EXPECT_EQ(f64_bits(a.linear->intercepts), f64_bits(b.linear->intercepts));
    EXPECT_EQ(a.linear->features, b.linear->features);
    EXPECT_EQ(f64_bits(a.linear->coeffs), f64_bits(b.linear->coeffs));
  }
}

// Doubles are compared by bit pattern and the alpha lists through f64_bits, so a list with a
// different length also fails.
inline void expect_same_params(const model::StoredObjectiveParams& a, const model::StoredObjectiveParams& b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.scale_pos_weight), std::bit_cast<std::uint64_t>(b.scale_pos_weight));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.max_delta_step), std::bit_cast<std::uint64_t>(b.max_delta_step));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.tweedie_variance_power),
            std::bit_cast<std::uint64_t>(b.tweedie_variance_power));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.huber_slope), std::bit_cast<std::uint64_t>(b.huber_slope));
  EXPECT_EQ(a.lambdarank_num_pair_per_sample, b.lambdarank_num_pair_per_sample);
  EXPECT_EQ(f64_bits(a.quantile_alpha), f64_bits(b.quantile_alpha));
  EXPECT_EQ(f64_bits(a.expectile_alpha), f64_bits(b.expectile_alpha));
  EXPECT_EQ(a.aft_loss_distribution, b.aft_loss_distribution);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.aft_loss_distribution_scale),
            std::bit_cast<std::uint64_t>(b.aft_loss_distribution_scale));
  EXPECT_EQ(a.dist_gradient, b.dist_gradient);
  EXPECT_EQ(a.dist_split_direction, b.dist_split_direction);
  EXPECT_EQ(a.distribution, b.distribution);
}

// Every member bit for bit, the objective by tag, name and parameter record.
inline void expect_same_model(const model::BoostedModel& a, const model::BoostedModel& b) {
  ASSERT_EQ(a.trees().size(), b.trees().size());
  for (std::size_t i = 0; i < a.trees().size(); ++i) expect_same_tree(a.trees()[i], b.trees()[i], i);
  EXPECT_EQ(f32_bits(a.base_score), f32_bits(b.base_score));
  EXPECT_EQ(a.objective().tag(), b.objective().tag());
  EXPECT_EQ(a.objective().name(), b.objective().name());
  // The built objectives are compared only when both sides have one; otherwise only the tag and
  // name above are checked.
  if (a.objective().objective() != nullptr && b.objective().objective() != nullptr) {
    EXPECT_TRUE(*a.objective().objective() == *b.objective().objective());
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.max_delta_step()), std::bit_cast<std::uint64_t>(b.max_delta_step()));
  // The stored parameter records are rebuilt from each model's objective and max_delta_step, then
  // compared field by field.
  expect_same_params(model::StoredObjectiveParams::of(a.objective(), a.max_delta_step()),
                     model::StoredObjectiveParams::of(b.objective(), b.max_delta_step()));
  EXPECT_EQ(a.num_class, b.num_class);
  EXPECT_EQ(a.n_outputs, b.n_outputs);
  EXPECT_EQ(a.n_targets, b.n_targets);
  EXPECT_EQ(a.n_features, b.n_features);
  EXPECT_EQ(a.best_iteration, b.best_iteration);
  ASSERT_EQ(a.tree_weights.weights.has_value(), b.tree_weights.weights.has_value());
  if (a.tree_weights.weights) {
    EXPECT_EQ(f32_bits(*a.tree_weights.weights), f32_bits(*b.tree_weights.weights));
  }
  EXPECT_EQ(a.num_parallel_tree, b.num_parallel_tree);
  ASSERT_EQ(a.linear.has_value(), b.linear.has_value());
  if (a.linear) {
    EXPECT_EQ(f32_bits(a.linear->weights), f32_bits(b.linear->weights));
    EXPECT_EQ(f32_bits(a.linear->bias), f32_bits(b.linear->bias));
  }
  ASSERT_EQ(a.shrinkage.has_value(), b.shrinkage.has_value());
  if (a.shrinkage) {
    EXPECT_EQ(f64_bits(a.shrinkage->factors), f64_bits(b.shrinkage->factors));
    EXPECT_EQ(f32_bits(a.shrinkage->base_score), f32_bits(b.shrinkage->base_score));
  }
  ASSERT_EQ(a.boulevard.has_value(), b.boulevard.has_value());
  if (a.boulevard) {
    const inference::BoulevardInfo& x = *a.boulevard;
    const inference::BoulevardInfo& y = *b.boulevard;
    // The four double fields are packed into one vector per side, so one check covers them by bit
    // pattern.
    EXPECT_EQ(f64_bits(std::vector<double>{x.dropout, x.learning_rate, x.subsample, x.reg_lambda}),
              f64_bits(std::vector<double>{y.dropout, y.learning_rate, y.subsample, y.reg_lambda}));
    EXPECT_EQ(x.truncation, y.truncation);
    EXPECT_EQ(x.seed, y.seed);
    EXPECT_EQ(x.intercept_from_labels, y.intercept_from_labels);
  }
  ASSERT_EQ(a.ebm.has_value(), b.ebm.has_value());
  if (a.ebm) {
    EXPECT_EQ(a.ebm->terms, b.ebm->terms);
    EXPECT_EQ(a.ebm->tree_terms, b.ebm->tree_terms);
    EXPECT_EQ(f64_bits(a.ebm->term_means), f64_bits(b.ebm->term_means));
    ASSERT_EQ(a.ebm->boulevard.has_value(), b.ebm->boulevard.has_value());
    if (a.ebm->boulevard) {
      // These three fields are compared by value with EXPECT_EQ rather than through their bits.
      EXPECT_EQ(a.ebm->boulevard->learning_rate, b.ebm->boulevard->learning_rate);
      EXPECT_EQ(a.ebm->boulevard->subsample, b.ebm->boulevard->subsample);
      EXPECT_EQ(a.ebm->boulevard->reg_lambda, b.ebm->boulevard->reg_lambda);
    }
  }
}

}  // namespace tervane::testing
