#pragma once
// Hand-built trees and models for tests and benchmarks: random splits whose thresholds are
// drawn from the data (so rows spread over the leaves), grown with RegTree::expand.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "rng.h"
#include "tree/reg_tree.h"

namespace tervane::testing {

struct RandomTreeOptions {
  std::uint32_t depth = 3;
  bool full = true;        // every branch reaches `depth`; else a split stops with chance 1/4
  bool symmetric = false;  // every level shares one split (numeric features only)
  std::vector<bool> categorical;  // per feature; a categorical split sends a random code set left
  std::uint64_t size_leaf_vector = 0;
};

// Rows x cols values, row-major, uniform in [-2, 2) with `missing` of them NaN; categorical
// columns hold whole codes 0..7.
inline std::vector<float> random_data(Rng& rng, std::uint64_t rows, std::uint64_t cols,
                                      double missing = 0.0, const std::vector<bool>& categorical = {}) {
  std::vector<float> out(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const bool cat = c < categorical.size() && categorical[c];
      float v = cat ? static_cast<float>(rng.below(8)) : rng.next_f32() * 4.0f - 2.0f;
      if (rng.next_f64() < missing) v = std::numeric_limits<float>::quiet_NaN();
      out[r * cols + c] = v;
    }
  }
  return out;
}

// The cells of a row-major rows x cols array as CSR, the cells matching `missing` left out.
inline data::DMatrix as_csr(const std::vector<float>& values, std::uint64_t rows, std::uint64_t cols,
                            float missing = std::numeric_limits<float>::quiet_NaN()) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const float v = values[r * cols + c];
      if (data::matches_missing(v, missing)) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      stored.push_back(v);
    }
    indptr.push_back(indices.size());
  }
  return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(stored), cols);
}

inline tree::RegTree random_tree(Rng& rng, std::span<const float> data, std::uint64_t cols,
                                 const RandomTreeOptions& o) {
  const std::uint64_t rows = data.size() / cols;
  const auto is_cat = [&](std::uint32_t f) { return f < o.categorical.size() && o.categorical[f]; };
  const auto leaf = [&] { return rng.next_f32() * 2.0f - 1.0f; };
  const auto draw = [&](bool numeric_only) {
    std::uint32_t f = static_cast<std::uint32_t>(rng.below(cols));
    while (numeric_only && is_cat(f)) f = static_cast<std::uint32_t>(rng.below(cols));
    std::vector<std::uint32_t> codes;
    float threshold = 0.0f;
    if (is_cat(f)) {
      for (std::uint32_t c = 0; c < 8; ++c) {
        if (rng.below(2) == 1) codes.push_back(c);
      }
      if (codes.empty()) codes.push_back(static_cast<std::uint32_t>(rng.below(8)));
    } else {
      for (int tries = 0; tries < 16; ++tries) {
        const float v = data[rng.below(rows) * cols + f];
        if (!std::isnan(v)) {
          threshold = v;
          break;
        }
      }
    }
    return std::pair{f, std::pair{threshold, codes}};
  };
  tree::RegTree t = tree::RegTree::with_root(static_cast<float>(rows), o.size_leaf_vector);
  t.nodes[0].leaf_value = leaf();
  std::vector<std::uint64_t> level{0};
  for (std::uint32_t d = 0; d < o.depth; ++d) {
    std::vector<std::uint64_t> next;
    const auto shared = draw(true);
    const bool shared_left = rng.below(2) == 1;
    for (const std::uint64_t id : level) {
      if (!o.full && !o.symmetric && d > 0 && rng.below(4) == 0) continue;
      const auto [f, split] = o.symmetric ? shared : draw(false);
      tree::TreeSplit s;
      s.feature = f;
      s.default_left = o.symmetric ? shared_left : rng.below(2) == 1;
      s.threshold = split.first;
      if (!split.second.empty()) s.categories = std::span<const std::uint32_t>(split.second);
      const auto [l, r] = t.expand(id, s, leaf(), 1.0f, leaf(), 1.0f);
      t.nodes[id].split_gain = rng.next_f32();
      next.push_back(static_cast<std::uint64_t>(l));
      next.push_back(static_cast<std::uint64_t>(r));
    }
    level = std::move(next);
  }
  for (float& v : t.leaf_vectors) v = leaf();
  return t;
}

// A valid model of the given trees: base score 0.5 per output, reg:squarederror (or
// multi:softprob with n_outputs >= 2 and num_class = n_outputs).
inline model::BoostedModel model_of(std::vector<tree::RegTree> trees, std::uint64_t n_features,
                                    std::uint64_t n_outputs = 1, std::uint64_t num_parallel_tree = 1) {
  model::BoostedModel m;
  m.n_features = n_features;
  m.n_outputs = n_outputs;
  m.num_parallel_tree = num_parallel_tree;
  m.base_score.assign(n_outputs, 0.5f);
  if (n_outputs >= 2) {
    objective::ObjectiveParts parts;
    parts.num_class = n_outputs;
    m.num_class = n_outputs;
    m.set_objective(model::ModelObjective(*objective::Objective::from_parts("multi:softprob", parts)), 0.0);
  }
  for (tree::RegTree& t : trees) m.trees_mut().push_back(std::move(t));
  return m;
}

}  // namespace tervane::testing
