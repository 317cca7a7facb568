// Single-row prediction: one dense row on the calling thread, without row blocks, the pool
// or the heap. Trees are walked on the compact forest 16 at a time in lock step (one row
// through 16 shallow numeric trees), the rest one by one; contributions are still added
// in tree order, so the margins equal batch prediction's.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "error.h"
#include "model/model.h"
#include "model/predict.h"
#include "panic.h"
#include "tree/compact_walk.h"

namespace tervane::model {
namespace {

using tree::CNode;
using tree::CompactForest;
using tree::TreeMeta;
namespace compact = tree::compact;

// Number of trees walked together in one lock-step group.
constexpr std::uint64_t kGroup = 16;
// A group runs in lock step only if none of its trees is deeper than this.
constexpr std::uint32_t kMaxLockStepDepth = 16;
// Rows up to this many columns use the per-row key table; keys_ holds two keys per column.
constexpr std::uint64_t kKeyTableColumns = 128;
// Finiteness is checked in runs of this many values.
constexpr std::uint64_t kFiniteChunk = 256;
// row_class computes margins for this many outputs at a time in a stack buffer, so any class count
// stays off the heap.
constexpr std::uint64_t kClassBlock = 64;

bool has_infinity(std::span<const float> values) {
  bool any = false;
  // Clearing the sign bit lets one compare catch both infinities; NaN has a nonzero mantissa, so
  // it never matches and stays allowed as missing.
  for (const float v : values) any |= (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) == 0x7F800000u;
  return any;
}

void check_features(const TreeMeta& m, std::uint64_t n_cols) {
  // A depth-0 tree is a single leaf and reads no feature, so it passes whatever its max_feature
  // is.
  if (m.max_feature >= n_cols && m.max_depth != 0) {
    panic(fmt::format("row has {} features but the tree splits on feature {}", n_cols, m.max_feature));
  }
}

// One pass over trees [t0, t1) for one row: which trees feed which requested outputs, with
// which weight, and the row's key table, filled at most once.
class RowPass {
 public:
  RowPass(const BoostedModel& m, std::span<const float> row, std::uint64_t first, std::uint64_t last,
          std::span<float> out, bool weighted)
      : m_(m), row_(row), first_(first), last_(last), out_(out), weighted_(weighted) {}

  void run(std::uint64_t t0, std::uint64_t t1) {
    for (std::uint64_t t = t0; t < t1; ++t) {
      // One tree with linear leaves sends the whole range through predict_dense, tree by tree.
      if (m_.trees()[t].linear) return run_linear(t0, t1);
    }
    const CompactForest& forest = m_.compact_forest();
    TERVANE_CHECK(t1 <= forest.trees.size(), "assertion failed: trees.end <= self.trees.len()");
    std::uint64_t t = t0;
    // Example: trees [0, 37) walk groups at 0 and 16, then trees 32 to 36 one by one.
    for (; t1 - t >= kGroup; t += kGroup) walk_group(forest, t);
    for (; t < t1; ++t) {
      check_features(forest.trees[t], row_.size());
      add(forest, t, compact::walk_values(forest, forest.trees[t].root, [&](std::uint32_t f) { return row_[f]; }));
    }
  }

 private:
  float weight(std::uint64_t t) const {
    // Unweighted passes, used by shrinkage rounds, and models without tree weights add leaves at
    // full value.
    if (!weighted_ || !m_.tree_weights.weights) return 1.0f;
    return (*m_.tree_weights.weights)[t];
  }

  void add_scalar(std::uint64_t t, float value) {
    // Within a round, trees run output-major with num_parallel_tree trees per output. With 2 per
    // output and 3 outputs, tree 7 maps to (7/2)%3 = 0. The slot must lie in [first_, last_),
    // which add_pass ensures by narrowing.
    const std::uint64_t slot = (t / m_.num_parallel_tree) % m_.n_outputs;
    const float product = weight(t) * value;
    out_[slot - first_] = out_[slot - first_] + product;
  }

  void add(const CompactForest& forest, std::uint64_t t, std::uint32_t leaf) {
    // For scalar leaves the extra word holds the leaf value's float bits; for vector leaves it is
    // the offset of the leaf's vector in leaf_vectors.
    const std::uint32_t word = forest.nodes[leaf].extra;
    if (!vector_leaves_) return add_scalar(t, std::bit_cast<float>(word));
    const float w = weight(t);
    const float* v = forest.leaf_vectors.data() + word;
    // Only the requested outputs' entries of the vector are read.
    for (std::uint64_t k = first_; k < last_; ++k) {
      const float product = w * v[k];
      out_[k - first_] = out_[k - first_] + product;
    }
  }

  void run_linear(std::uint64_t t0, std::uint64_t t1) {
    for (std::uint64_t t = t0; t < t1; ++t) add_scalar(t, m_.trees()[t].predict_dense(row_));
  }

  void walk_group(const CompactForest& forest, std::uint64_t t) {
    std::uint32_t depth = 0;
    bool lock_step = true;
    for (std::uint64_t j = t; j < t + kGroup; ++j) {
      const TreeMeta& meta = forest.trees[j];
      // Any tree that is too deep or has a categorical split sends the whole group to individual
      // walks; depth bounds the number of lock-step steps.
      lock_step = lock_step && meta.max_depth <= kMaxLockStepDepth && !meta.has_categorical;
      depth = std::max(depth, meta.max_depth);
    }
    std::uint32_t idx[kGroup];
    if (!lock_step) {
      for (std::uint64_t j = 0; j < kGroup; ++j) {
        check_features(forest.trees[t + j], row_.size());
        idx[j] = compact::walk_values(forest, forest.trees[t + j].root, [&](std::uint32_t f) { return row_[f]; });
      }
    } else {
      for (std::uint64_t j = 0; j < kGroup; ++j) {
        check_features(forest.trees[t + j], row_.size());
        idx[j] = forest.trees[t + j].root;
      }
      // Small rows use the key table, built on the first group and reused by later groups; wider
      // rows are read straight from the values.
      if (row_.size() <= kKeyTableColumns) {
        fill_keys();
        compact::lock_step_keys<kGroup>(forest.nodes.data(), depth, keys_, idx);
      } else {
        compact::lock_step_values<kGroup>(forest.nodes.data(), depth, row_.data(), idx);
      }
    }
    // Leaves are added in tree order after the walk, keeping batch prediction's summation order.
    for (std::uint64_t j = 0; j < kGroup; ++j) add(forest, t + j, idx[j]);
  }

  void fill_keys() {
    if (have_keys_) return;
    for (std::uint64_t f = 0; f < row_.size(); ++f) {
      keys_[2 * f] = compact::key(row_[f]);
      // Each column gets a key for its value at 2f and one for its negation at 2f+1.
      keys_[2 * f + 1] = compact::key(0.0f - row_[f]);
    }
    have_keys_ = true;
  }

  const BoostedModel& m_;
  std::span<const float> row_;
  std::uint64_t first_;
  std::uint64_t last_;
  std::span<float> out_;
  bool weighted_;
  // Initialised from m_, which is declared first and so is already set.
  bool vector_leaves_ = m_.has_vector_leaves();
  bool have_keys_ = false;
  std::uint32_t keys_[2 * kKeyTableColumns];
};

// The trees of [t0, t1) that feed outputs [first, last): a scalar-leaf model narrows a
// round to the requested outputs' trees (t0 starts a round).
void add_pass(const BoostedModel& m, std::span<const float> row, std::uint64_t t0, std::uint64_t t1,
              std::uint64_t first, std::uint64_t last, std::span<float> out, bool weighted) {
  TERVANE_CHECK(m.n_outputs != 0 && m.num_parallel_tree != 0, "empty output layout");
  TERVANE_CHECK(first <= last && last <= m.n_outputs && out.size() == last - first,
                "row output buffer does not match the requested outputs");
  TERVANE_CHECK(t0 <= t1 && t1 <= m.trees().size(), "assertion failed: trees.end <= self.trees.len()");
  // With vector leaves every tree feeds every output, so the range stays whole; full-width scalar
  // passes also stay whole.
  if (!m.has_vector_leaves() && last - first != m.n_outputs) {
    // Example: num_parallel_tree 2, a round starting at t0 = 6 and outputs [1, 2) give trees [8,
    // 10).
    const std::uint64_t begin = t0 + first * m.num_parallel_tree;
    const std::uint64_t end = t0 + last * m.num_parallel_tree;
    TERVANE_CHECK(end <= t1, "a narrowed pass spans more than one round");
    t0 = begin;
    t1 = end;
  }
  RowPass(m, row, first, last, out, weighted).run(t0, t1);
}

}  // namespace

RoundRange BoostedModel::row_request(std::span<const float> row, const Iterations& iterations) const {
  if (row.size() != n_features) {
    throw TervaneError::dimension_mismatch("prediction feature count", n_features, row.size());
  }
  // The last chunk stops at the row's end: 600 values check 256, 256 and 88.
  for (std::size_t i = 0; i < row.size(); i += kFiniteChunk) {
    if (has_infinity(row.subspan(i, std::min<std::size_t>(kFiniteChunk, row.size() - i)))) {
      throw TervaneError::invalid_data("row", "non-missing feature values must be finite");
    }
  }
  const RoundRange range = resolve_iterations(iterations, "iterations");
  // As in batch prediction, shrinkage models need ranges that start at round 0.
  if (shrinkage && range.start != 0) throw shrinkage_range_error(range.start, range.end);
  return range;
}

void BoostedModel::add_row_trees(std::span<const float> row, std::uint64_t t0, std::uint64_t t1,
                                 std::uint64_t first, std::uint64_t last, std::span<float> out) const {
  // Weighted, so the model's tree weights apply.
  add_pass(*this, row, t0, t1, first, last, out, true);
}

void BoostedModel::margin_row(std::span<const float> row, RoundRange rounds, std::uint64_t first,
                              std::uint64_t last, std::span<float> out) const {
  TERVANE_CHECK(first <= last && last <= n_outputs && out.size() == last - first,
                "row output buffer does not match the requested outputs");
  if (linear) {
    TERVANE_CHECK(linear->bias.size() >= last && linear->weights.size() / n_outputs >= row.size(),
                  "gblinear model smaller than the row");
    // Each output starts at base_score plus the gblinear bias.
    for (std::uint64_t k = first; k < last; ++k) out[k - first] = base_score[k] + linear->bias[k];
    for (std::uint64_t j = 0; j < row.size(); ++j) {
      const float x = row[j];
      // Only NaN is skipped as missing here.
      if (x != x) continue;
      // Weights are feature-major with n_outputs per feature, so feature j's weights start at
      // j*n_outputs.
      const float* w = linear->weights.data() + j * n_outputs;
      for (std::uint64_t k = first; k < last; ++k) {
        const float product = x * w[k];
        out[k - first] = out[k - first] + product;
      }
    }
    return;
  }
  const std::uint64_t per_round = trees_per_round();
  if (shrinkage) {
    // The shrinkage base score replaces base_score and is scaled with every round from
    // rounds.start onward.
    std::copy(shrinkage->base_score.begin() + first, shrinkage->base_score.begin() + last, out.begin());
    TERVANE_CHECK(rounds.end <= shrinkage->factors.size(), "a round without a shrinkage factor");
    for (std::uint64_t r = rounds.start; r < rounds.end; ++r) {
      const double factor = shrinkage->factors[r];
      if (factor != 1.0) {
        for (float& v : out) v = static_cast<float>(factor * static_cast<double>(v));
      }
      // Tree weights are not applied in shrinkage rounds.
      add_pass(*this, row, r * per_round, (r + 1) * per_round, first, last, out, false);
    }
    return;
  }
  std::copy(base_score.begin() + first, base_score.begin() + last, out.begin());
  // For all outputs, one pass covers every round; a narrowed pass covers only one round, hence the
  // loop below.
  if (last - first == n_outputs) {
    add_pass(*this, row, rounds.start * per_round, rounds.end * per_round, first, last, out, true);
    return;
  }
  for (std::uint64_t r = rounds.start; r < rounds.end; ++r) {
    add_pass(*this, row, r * per_round, (r + 1) * per_round, first, last, out, true);
  }
}

std::uint64_t BoostedModel::row_class(std::span<const float> row, RoundRange rounds) const {
  float margins[kClassBlock];
  std::uint64_t best = 0;
  float top = 0.0f;
  // Example: 130 outputs give blocks [0, 64), [64, 128) and [128, 130).
  for (std::uint64_t b = 0; b < n_outputs; b += kClassBlock) {
    const std::uint64_t end = std::min(n_outputs, b + kClassBlock);
    margin_row(row, rounds, b, end, std::span<float>(margins, end - b));
    for (std::uint64_t k = b; k < end; ++k) {
      const float v = margins[k - b];
      // k == 0 seeds the maximum; later outputs must be strictly greater, so ties go to the lower
      // index.
      if (k == 0 || v > top) {
        top = v;
        best = k;
      }
    }
  }
  return best;
}

}  // namespace tervane::model
