#pragma once
// Hand-built Boulevard models for the inference tests: random trees whose leaf covers are
// the counts of the training rows that reach them, as a Boulevard fit leaves them.
#include <cstdint>
#include <memory>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "rng.h"
#include "tree_testing.h"

namespace tervane::testing {

struct BoulevardFixture {
  std::shared_ptr<const model::BoostedModel> model;
  data::DMatrix train;
  data::DMatrix query;
};

// `trees` random trees of `depth` over `rows` training rows of `cols` features, covers set
// from the training rows, labels from a smooth function plus noise; `query` holds
// `query_rows` fresh rows.
inline BoulevardFixture boulevard_fixture(std::uint64_t rows, std::uint64_t cols, std::uint64_t trees,
                                          std::uint32_t depth, inference::BoulevardInfo info,
                                          std::uint64_t query_rows = 40, std::uint64_t seed = 7,
                                          std::uint64_t num_parallel_tree = 1) {
  Rng rng(seed);
  std::vector<float> x = random_data(rng, rows, cols);
  std::vector<tree::RegTree> ts;
  RandomTreeOptions o;
  o.depth = depth;
  for (std::uint64_t t = 0; t < trees; ++t) ts.push_back(random_tree(rng, x, cols, o));
  std::vector<float> y(rows);
  for (std::uint64_t i = 0; i < rows; ++i) y[i] = x[i * cols] * 2.0f + rng.next_f32() - 0.5f;
  model::BoostedModel m = model_of(std::move(ts), cols, 1, num_parallel_tree);
  data::DMatrix train = data::DMatrix::from_dense_vec(std::vector<float>(x), rows, cols);
  const auto leaves = m.predict_leaf(train, model::Iterations::all());
  auto& mt = m.trees_mut();
  for (auto& t : mt)
    for (auto& node : t.nodes) node.sum_hess = node.is_leaf() ? 0.0f : node.sum_hess;
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t t = 0; t < mt.size(); ++t) mt[t].nodes[leaves.values[i * mt.size() + t]].sum_hess += 1.0f;
  m.boulevard = info;
  std::vector<float> q = random_data(rng, query_rows, cols);
  return {std::make_shared<const model::BoostedModel>(std::move(m)),
          std::move(train).with_label_matrix(y, 1),
          data::DMatrix::from_dense_vec(std::move(q), query_rows, cols)};
}

}  // namespace tervane::testing
