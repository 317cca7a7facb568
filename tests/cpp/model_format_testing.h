#pragma once
// Hand-built models covering every member the model formats carry, and a bit-for-bit
// comparison of two models.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"
#include "objective/loss.h"
#include "rng.h"
#include "tree_testing.h"

namespace tervane::testing {

struct NamedModel {
  std::string name;
  model::BoostedModel model;
};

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
  if (a.objective().objective() != nullptr && b.objective().objective() != nullptr) {
    EXPECT_TRUE(*a.objective().objective() == *b.objective().objective());
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.max_delta_step()), std::bit_cast<std::uint64_t>(b.max_delta_step()));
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
      EXPECT_EQ(a.ebm->boulevard->learning_rate, b.ebm->boulevard->learning_rate);
      EXPECT_EQ(a.ebm->boulevard->subsample, b.ebm->boulevard->subsample);
      EXPECT_EQ(a.ebm->boulevard->reg_lambda, b.ebm->boulevard->reg_lambda);
    }
  }
}

// A tree over `cols` features whose leaves carry linear models on features 0 and 2.
inline tree::RegTree linear_leaf_tree(Rng& rng, std::span<const float> data, std::uint64_t cols) {
  RandomTreeOptions o;
  o.depth = 2;
  tree::RegTree t = random_tree(rng, data, cols, o);
  tree::LinearLeaves l;
  l.offsets.push_back(0);
  for (const tree::Node& node : t.nodes) {
    l.intercepts.push_back(node.is_leaf() ? rng.next_f64() - 0.5 : 0.0);
    if (node.is_leaf()) {
      l.features.insert(l.features.end(), {0, 2});
      l.coeffs.insert(l.coeffs.end(), {rng.next_f64() * 1e-3, -rng.next_f64() * 1e+5});
    }
    l.offsets.push_back(static_cast<std::uint32_t>(l.features.size()));
  }
  t.linear = std::move(l);
  return t;
}

// A one-split tree on `feature`.
inline tree::RegTree stump(std::uint32_t feature, float threshold, float left, float right) {
  tree::RegTree t = tree::RegTree::with_root(4.0f);
  t.expand(0, tree::TreeSplit{feature, true, threshold, std::nullopt}, left, 2.0f, right, 2.0f);
  t.nodes[0].split_gain = 0.75f;
  return t;
}

inline model::ModelObjective built_objective(std::string_view name, const objective::ObjectiveParts& parts) {
  return model::ModelObjective(*objective::Objective::from_parts(name, parts));
}

// One valid model per stored objective, each with one round of trees: every built-in
// objective with non-default parameters, and a custom objective's name.
inline std::vector<NamedModel> objective_fixtures() {
  using objective::ObjectiveParts;
  struct Case {
    const char* name;
    void (*edit)(ObjectiveParts&);
    double max_delta_step;
  };
  const Case cases[] = {
      {"reg:squarederror", [](ObjectiveParts& p) { p.scale_pos_weight = 2.5; }, 0.0},
      {"reg:squaredlogerror", [](ObjectiveParts&) {}, 0.0},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 0.3; }, 0.0},
      {"reg:absoluteerror", [](ObjectiveParts&) {}, 0.0},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.1, 0.5, 0.9}; }, 0.0},
      {"reg:expectileerror", [](ObjectiveParts& p) { p.expectile_alpha = {0.2, 0.8}; }, 0.0},
      {"reg:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 3.0; }, 0.0},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 0.1; }, 0.5},
      {"binary:logitraw", [](ObjectiveParts& p) { p.scale_pos_weight = 7.0; }, 0.0},
      {"binary:hinge", [](ObjectiveParts&) {}, 0.0},
      {"multi:softmax", [](ObjectiveParts& p) { p.num_class = 3; }, 0.0},
      {"multi:softprob", [](ObjectiveParts& p) { p.num_class = 4; }, 0.0},
      {"count:poisson", [](ObjectiveParts&) {}, 0.9},
      {"reg:gamma", [](ObjectiveParts& p) { p.scale_pos_weight = 1.5; }, 0.0},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 1.3; }, 0.0},
      {"rank:pairwise", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 4; }, 0.0},
      {"rank:ndcg", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 8; }, 0.0},
      {"rank:map", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 1; }, 0.0},
      {"rank:xendcg", [](ObjectiveParts&) {}, 0.0},
      {"survival:cox", [](ObjectiveParts&) {}, 0.0},
      {"survival:aft",
       [](ObjectiveParts& p) {
         p.aft_loss_distribution = objective::AftDistribution::Extreme;
         p.aft_loss_distribution_scale = 0.7;
       },
       0.0},
      {"dist:normal",
       [](ObjectiveParts& p) {
         p.dist_gradient = objective::DistGradient::Natural;
         p.dist_split_direction = objective::DistSplitDirection::Cyclic;
       },
       0.0},
      {"dist:lognormal", [](ObjectiveParts& p) { p.dist_gradient = objective::DistGradient::Hessian; }, 0.0},
      {"dist:gamma", [](ObjectiveParts& p) { p.dist_split_direction = objective::DistSplitDirection::All; }, 0.0},
      {"dist:poisson", [](ObjectiveParts&) {}, 0.0},
      {"dist:negbinomial", [](ObjectiveParts& p) { p.dist_gradient = objective::DistGradient::Natural; }, 0.0},
  };
  std::vector<NamedModel> out;
  Rng rng(11);
  const std::vector<float> data = random_data(rng, 64, 3);
  const auto with_round = [&](model::ModelObjective objective, double mds, std::uint64_t outputs,
                              std::uint64_t num_class) {
    std::vector<tree::RegTree> trees;
    for (std::uint64_t k = 0; k < outputs; ++k) trees.push_back(random_tree(rng, data, 3, RandomTreeOptions{}));
    model::BoostedModel m = model_of(std::move(trees), 3);
    m.n_outputs = outputs;
    m.num_class = num_class;
    m.base_score.assign(outputs, -0.25f);
    m.set_objective(std::move(objective), mds);
    return m;
  };
  for (const Case& c : cases) {
    ObjectiveParts parts;
    c.edit(parts);
    model::ModelObjective o = built_objective(c.name, parts);
    const std::uint64_t outputs = o.build_loss(1, c.max_delta_step)->n_outputs();
    out.push_back({c.name, with_round(std::move(o), c.max_delta_step, outputs, parts.num_class)});
  }
  out.push_back({"custom", with_round(model::ModelObjective::named("my\tcustom \"loss\" \u00e9"), 0.25, 2, 0)});
  return out;
}

// Models with each structural feature the formats carry.
inline std::vector<NamedModel> structure_fixtures() {
  std::vector<NamedModel> out;
  Rng rng(7);
  const std::vector<bool> categorical = {true, false, true, false};
  const std::vector<float> data = random_data(rng, 128, 4, 0.1, categorical);
  const auto trees = [&](std::size_t n, RandomTreeOptions o) {
    std::vector<tree::RegTree> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(random_tree(rng, data, 4, o));
    return v;
  };
  {
    model::BoostedModel m = model_of({}, 5);
    out.push_back({"no trees", std::move(m)});
  }
  {
    RandomTreeOptions o;
    o.depth = 4;
    o.full = false;
    o.categorical = categorical;
    out.push_back({"categorical", model_of(trees(4, o), 4)});
  }
  {
    RandomTreeOptions o;
    o.size_leaf_vector = 3;
    model::BoostedModel m = model_of(trees(6, o), 4, 3, 2);
    out.push_back({"vector leaves, parallel trees", std::move(m)});
  }
  {
    std::vector<tree::RegTree> v;
    for (int i = 0; i < 3; ++i) v.push_back(linear_leaf_tree(rng, data, 4));
    v.push_back(random_tree(rng, data, 4, RandomTreeOptions{}));
    out.push_back({"linear leaves", model_of(std::move(v), 4)});
  }
  {
    model::BoostedModel m = model_of({}, 3, 2);
    m.linear = model::LinearModel{{0.5f, -1e-20f, 3e+30f, 0.1f, -0.0f, 2.0f}, {0.25f, -7.0f}};
    out.push_back({"gblinear", std::move(m)});
  }
  {
    model::BoostedModel m = model_of(trees(5, RandomTreeOptions{}), 4);
    m.tree_weights.weights = std::vector<float>{1.0f, 0.5f, 1.0f / 3.0f, 0.0f, 1e-8f};
    m.best_iteration = 2;
    out.push_back({"dart weights, best iteration", std::move(m)});
  }
  {
    model::BoostedModel m = model_of(trees(4, RandomTreeOptions{}), 4, 2, 1);
    m.tree_weights.weights = std::vector<float>(4, 1.0f);
    out.push_back({"unit weights kept", std::move(m)});
  }
  {
    model::BoostedModel m = model_of(trees(6, RandomTreeOptions{}), 4);
    model::Shrinkage s{{1.0, 0.9, 0.123456789}, {0.7f}};
    const model::ShrinkageScaling scaled = s.scaling(3, 2);
    m.n_outputs = 1;
    m.num_parallel_tree = 2;
    m.tree_weights.weights = scaled.weights;
    m.base_score = scaled.intercepts;
    m.best_iteration = 2;
    m.shrinkage = std::move(s);
    out.push_back({"shrinkage", std::move(m)});
  }
  for (const bool truncated : {false, true}) {
    model::BoostedModel m = model_of({stump(0, 0.5f, -1.0f, 1.0f), stump(1, -0.25f, 0.5f, 0.25f)}, 2);
    inference::BoulevardInfo b;
    b.dropout = 0.1;
    b.learning_rate = 0.8;
    b.subsample = 0.5;
    b.reg_lambda = 1.25;
    if (truncated) b.truncation = 3.5;
    b.seed = 18446744073709551615u;
    b.intercept_from_labels = truncated;
    m.boulevard = b;
    out.push_back({truncated ? "boulevard, truncated" : "boulevard", std::move(m)});
  }
  for (const bool staged : {false, true}) {
    model::BoostedModel m = model_of({stump(0, 0.5f, -1.0f, 1.0f), stump(2, 0.5f, 1.0f, -1.0f),
                                      stump(0, 0.25f, 0.1f, 0.2f), stump(2, 0.1f, 0.3f, 0.4f)},
                                     3);
    ebm::EbmInfo e;
    e.terms = {{0}, {0, 2}};
    e.tree_terms = {0, 1, 0, 1};
    e.term_means = {0.125, -1e-300};
    if (staged) {
      e.terms = {{0}, {2}};
      e.boulevard = ebm::EbmBoulevard{0.5, 0.75, 2.0};
    }
    m.ebm = std::move(e);
    out.push_back({staged ? "ebm, boulevard stage" : "ebm", std::move(m)});
  }
  return out;
}

inline std::vector<NamedModel> format_fixtures() {
  std::vector<NamedModel> out = structure_fixtures();
  for (NamedModel& m : objective_fixtures()) out.push_back(std::move(m));
  return out;
}

}  // namespace tervane::testing
