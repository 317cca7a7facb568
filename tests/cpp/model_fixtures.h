/*
 * Three builders hand out lists of models that share one record type: objective_fixtures makes one
 * single-round model per objective case through a shared lambda, structure_fixtures makes one
 * model per structural member from random trees over one random data matrix, and format_fixtures
 * joins both lists, structure models first. Each builder seeds its own Rng with a fixed value (11
 * and 7), so its random trees depend only on that seed and on the order of the calls that draw
 * from it. Reordering or adding a draw changes every later tree of that builder.
 */
#pragma once
// Hand-built models covering every member the model formats carry: every stored objective
// with non-default parameters and a custom objective's name, categorical splits, vector
// and linear leaves, gblinear, DART weights, best iteration, shrinkage, Boulevard and EBM
// records. Shared by the format tests and the fuzzers' seed corpus.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "objective/loss.h"
#include "rng.h"
#include "tree_testing.h"

namespace tervane::testing {

// The name labels a fixture in test output; in objective_fixtures it is also the objective name
// handed to from_parts, except for the "custom" entry.
struct NamedModel {
  std::string name;
  model::BoostedModel model;
};

// A tree over `cols` features whose leaves carry linear models on features 0 and 2.
inline tree::RegTree linear_leaf_tree(Rng& rng, std::span<const float> data, std::uint64_t cols) {
  // Depth 2 with the default options; the tree shape and leaf count come from random_tree.
  RandomTreeOptions o;
  o.depth = 2;
  tree::RegTree t = random_tree(rng, data, cols, o);
  tree::LinearLeaves l;
  // offsets starts at 0 and gains one entry per node, so node i's terms are features[offsets[i],
  // offsets[i+1]). An internal node pushes an intercept of 0 and no terms, so its range is empty.
  // Each leaf adds exactly two terms.
  l.offsets.push_back(0);
  for (const tree::Node& node : t.nodes) {
    l.intercepts.push_back(node.is_leaf() ? rng.next_f64() - 0.5 : 0.0);
    if (node.is_leaf()) {
      l.features.insert(l.features.end(), {0, 2});
      // One coefficient lies in [0, 1e-3) and the other in (-1e+5, 0], so a round trip that
      // narrows the doubles changes their bits.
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
  // The root's sum_hess of 4.0 is split into children of 2.0 each, so the covers add up.
  t.expand(0, tree::TreeSplit{feature, true, threshold, std::nullopt}, left, 2.0f, right, 2.0f);
  // The gain is not an argument of expand, so it is set afterwards to a nonzero value that the
  // comparison can see.
  t.nodes[0].split_gain = 0.75f;
  return t;
}

// The result of from_parts is dereferenced without a check, so every name and parts pair passed
// here must build an objective.
inline model::ModelObjective built_objective(std::string_view name, const objective::ObjectiveParts& parts) {
  return model::ModelObjective(*objective::Objective::from_parts(name, parts));
}

// One valid model per stored objective, each with one round of trees: every built-in
// objective with non-default parameters, and a custom objective's name.
inline std::vector<NamedModel> objective_fixtures() {
  using objective::ObjectiveParts;
  // edit sets the non-default parameters on a default ObjectiveParts; max_delta_step goes both to
  // build_loss and to set_objective.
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
  // Builds one tree per output over the 3 features, then sets n_outputs, num_class and a base
  // score of -0.25 for each output.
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
    // The tree count of each round comes from the loss the objective builds rather than from the
    // case table, so it follows whatever the parameters imply.
    const std::uint64_t outputs = o.build_loss(1, c.max_delta_step)->n_outputs();
    out.push_back({c.name, with_round(std::move(o), c.max_delta_step, outputs, parts.num_class)});
  }
  // The custom name holds a tab, double quotes and a non-ASCII character, and gets 2 outputs and a
  // max_delta_step of 0.25.
  out.push_back({"custom", with_round(model::ModelObjective::named("my\tcustom \"loss\" \u00e9"), 0.25, 2, 0)});
  return out;
}

// Models with each structural feature the formats carry.
inline std::vector<NamedModel> structure_fixtures() {
  std::vector<NamedModel> out;
  Rng rng(7);
  // Features 0 and 2 are categorical; the same flags go to the data and, in the categorical case,
  // to the tree options.
  const std::vector<bool> categorical = {true, false, true, false};
  const std::vector<float> data = random_data(rng, 128, 4, 0.1, categorical);
  const auto trees = [&](std::size_t n, RandomTreeOptions o) {
    std::vector<tree::RegTree> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(random_tree(rng, data, 4, o));
    return v;
  };
  {
    // No trees at all over 5 features.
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
    // Six trees whose leaves carry vectors of size 3.
    model::BoostedModel m = model_of(trees(6, o), 4, 3, 2);
    out.push_back({"vector leaves, parallel trees", std::move(m)});
  }
  {
    std::vector<tree::RegTree> v;
    // Three trees with linear leaves and one plain tree, so both leaf kinds occur in one model.
    for (int i = 0; i < 3; ++i) v.push_back(linear_leaf_tree(rng, data, 4));
    v.push_back(random_tree(rng, data, 4, RandomTreeOptions{}));
    out.push_back({"linear leaves", model_of(std::move(v), 4)});
  }
  {
    model::BoostedModel m = model_of({}, 3, 2);
    // Six weights and two biases, with a tiny value, a huge one and a negative zero among them;
    // only a bit comparison tells -0.0f from 0.0f.
    m.linear = model::LinearModel{{0.5f, -1e-20f, 3e+30f, 0.1f, -0.0f, 2.0f}, {0.25f, -7.0f}};
    out.push_back({"gblinear", std::move(m)});
  }
  {
    model::BoostedModel m = model_of(trees(5, RandomTreeOptions{}), 4);
    // One weight per tree, including 0 and a non-terminating 1/3.
    m.tree_weights.weights = std::vector<float>{1.0f, 0.5f, 1.0f / 3.0f, 0.0f, 1e-8f};
    m.best_iteration = 2;
    out.push_back({"dart weights, best iteration", std::move(m)});
  }
  {
    model::BoostedModel m = model_of(trees(4, RandomTreeOptions{}), 4, 2, 1);
    // A weight vector of all ones is still set, so the presence check in the comparison tells
    // whether a format keeps it.
    m.tree_weights.weights = std::vector<float>(4, 1.0f);
    out.push_back({"unit weights kept", std::move(m)});
  }
  {
    model::BoostedModel m = model_of(trees(6, RandomTreeOptions{}), 4);
    model::Shrinkage s{{1.0, 0.9, 0.123456789}, {0.7f}};
    // The 6 trees make 3 rounds of 2 parallel trees, matching the three factors; tree weights and
    // base scores are taken from the resulting scaling.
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
    // The largest uint64 value, so a format that narrows the seed loses bits.
    b.seed = 18446744073709551615u;
    // Tied to truncated, so both flag values occur across the two Boulevard fixtures.
    b.intercept_from_labels = truncated;
    m.boulevard = b;
    out.push_back({truncated ? "boulevard, truncated" : "boulevard", std::move(m)});
  }
  for (const bool staged : {false, true}) {
    model::BoostedModel m = model_of({stump(0, 0.5f, -1.0f, 1.0f), stump(2, 0.5f, 1.0f, -1.0f),
                                      stump(0, 0.25f, 0.1f, 0.2f), stump(2, 0.1f, 0.3f, 0.4f)},
                                     3);
    ebm::EbmInfo e;
    // Term 1 pairs features 0 and 2; tree_terms maps the four trees alternately to terms 0 and 1.
    e.terms = {{0}, {0, 2}};
    e.tree_terms = {0, 1, 0, 1};
    e.term_means = {0.125, -1e-300};
    if (staged) {
      // The staged variant uses two single-feature terms and adds a Boulevard stage record.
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
  // Objective fixtures follow the structure fixtures, so a model's position in the combined list
  // depends on how many structure fixtures come first.
  for (NamedModel& m : objective_fixtures()) out.push_back(std::move(m));
  return out;
}

}  // namespace tervane::testing
