// Margin caches: creation from the model, per-tree additions, in-place scaling.
#include "training/margin_cache.h"

#include <algorithm>

#include "data/rows.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "training/row_reader.h"

namespace tervane::training {
namespace {

// Leaf-row additions: serial below this many training rows, else in chunks of rows.
constexpr std::uint64_t kLeafRowsParallel = 16384;
// Rows per task when the training buffer is filled from leaf row lists.
constexpr std::uint64_t kLeafRowsChunk = 8192;
// Routing and scaling: serial below this many rows, else tasks of at least this many.
constexpr std::uint64_t kRouteParallel = 4096;
constexpr std::uint64_t kRouteChunk = 1024;

// Runs f(lo, hi) over [0, n) rows: serially below `serial_below` or on one thread, else in
// fixed chunks.
template <class F>
void over_rows(std::uint64_t n, std::uint64_t serial_below, std::uint64_t chunk, F&& f) {
  // Small inputs and single-thread pools run as one call. Each row is written by exactly one call,
  // so splitting the work changes no value.
  if (n < serial_below || parallel::current_num_threads() < 2) {
    f(std::uint64_t{0}, n);
    return;
  }
  parallel::parallel_for(0, n, chunk, [&](std::size_t lo, std::size_t hi) { f(lo, hi); });
}

// Adds a vector-leaf (or, for a scalar tree, output 0's) contribution of `node` to one row.
void add_multi(const tree::RegTree& tree, std::uint64_t node, std::span<float> row) {
  // A scalar tree adds its leaf_value to the row's first entry only.
  if (tree.size_leaf_vector < 2) {
    row[0] += tree.nodes[node].leaf_value;
    return;
  }
  const std::uint64_t k = tree.size_leaf_vector;
  // A leaf vector wider than the buffer row adds only its first row.size() entries.
  const std::uint64_t n = std::min<std::uint64_t>(k, row.size());
  const float* v = tree.leaf_vectors.data() + node * k;
  for (std::uint64_t j = 0; j < n; ++j) row[j] += v[j];
}

// The training buffer from leaf row lists; each chunk of rows takes its part of every
// leaf's sorted list by binary search.
void add_from_leaf_rows(const tree::RegTree& tree, const data::DMatrix& dtrain,
                        std::span<float> margins, std::uint64_t width, bool multi_output,
                        std::uint64_t output, const std::vector<tree::builder::LeafRows>& leaves) {
  const MatrixRows reader(dtrain);
  // Linear leaves are evaluated on the row's features, and only for scalar trees.
  const bool linear = !multi_output && tree.linear.has_value();
  // Each leaf's rows ascend, so two binary searches find the part inside [lo, hi). For leaf rows
  // {3, 9, 20} and chunk [8, 16), only row 9 is added. Each row sits in one leaf, so chunks write
  // disjoint rows.
  const auto chunk = [&](std::uint64_t lo, std::uint64_t hi) {
    for (const tree::builder::LeafRows& leaf : leaves) {
      TERVANE_CHECK(leaf.node < tree.nodes.size(), "leaf row list of a node outside the tree");
      const auto first = std::lower_bound(leaf.rows.begin(), leaf.rows.end(), lo);
      const auto last = std::lower_bound(first, leaf.rows.end(), hi);
      if (first == last) continue;
      if (multi_output) {
        for (auto it = first; it != last; ++it) {
          add_multi(tree, leaf.node, margins.subspan(static_cast<std::uint64_t>(*it) * width, width));
        }
      } else if (linear) {
        for (auto it = first; it != last; ++it) {
          margins[static_cast<std::uint64_t>(*it) * width + output] +=
              tree.leaf_output(leaf.node, reader.row(*it));
        }
      } else {
        const float v = tree.nodes[leaf.node].leaf_value;
        for (auto it = first; it != last; ++it) {
          margins[static_cast<std::uint64_t>(*it) * width + output] += v;
        }
      }
    }
  };
  // The range is the training matrix's row count, and the lists index rows of that buffer.
  over_rows(dtrain.n_rows(), kLeafRowsParallel, kLeafRowsChunk, chunk);
}

}  // namespace

MarginCaches MarginCaches::create(const model::BoostedModel& model, const data::DMatrix& dtrain,
                                  std::span<const EvalDataset> evals) {
  MarginCaches c;
  const std::uint64_t n_trees = model.trees().size();
  // Margins cover the trees [0, n_trees): every tree the model has at creation.
  c.training = model.margin_from_trees(data::Rows::matrix(dtrain), 0, n_trees);
  c.evaluation.reserve(evals.size());
  for (const EvalDataset& e : evals) {
    c.evaluation.push_back(model.margin_from_trees(data::Rows::matrix(*e.dataset), 0, n_trees));
  }
  // Only a pointer and a span are kept, so the training matrix and the evaluation sets must
  // outlive the caches.
  c.dtrain = &dtrain;
  c.eval_sets = evals;
  c.width = model.n_outputs;
  return c;
}

void MarginCaches::add_tree(const tree::RegTree& tree, bool multi_output, std::uint64_t output,
                            const std::vector<tree::builder::LeafRows>* leaf_rows) {
  // Leaf row lists describe training rows only. Evaluation buffers are always routed.
  if (leaf_rows != nullptr) {
    add_from_leaf_rows(tree, *dtrain, training, width, multi_output, output, *leaf_rows);
  } else {
    add_tree_margins(tree, *dtrain, training, width, multi_output, output);
  }
  // The smaller count bounds the loop, so a mismatch between sets and buffers never indexes past
  // either.
  const std::size_t n = std::min(eval_sets.size(), evaluation.size());
  for (std::size_t i = 0; i < n; ++i) {
    add_tree_margins(tree, *eval_sets[i].dataset, evaluation[i], width, multi_output, output);
  }
}

void MarginCaches::scale(double factor) {
  const auto scale_one = [&](std::vector<float>& buffer) {
    // The row count comes from the buffer's size. A width of 0 scales nothing.
    const std::uint64_t rows = width == 0 ? 0 : buffer.size() / width;
    float* m = buffer.data();
    const std::uint64_t w = width;
    over_rows(rows, kRouteParallel, kRouteChunk, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t i = lo * w; i < hi * w; ++i) {
        // The product is formed in double and rounded once to float32.
        m[i] = static_cast<float>(factor * static_cast<double>(m[i]));
      }
    });
  };
  scale_one(training);
  for (std::vector<float>& e : evaluation) scale_one(e);
}

void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& dataset,
                      std::span<float> margins, std::uint64_t width, bool multi_output,
                      std::uint64_t output) {
  // A scalar tree needs its output column inside the buffer's width.
  TERVANE_CHECK(width != 0 && (multi_output || output < width), "margin buffer without the output");
  // Any remainder of size / width is left untouched.
  const std::uint64_t rows = margins.size() / width;
  TERVANE_CHECK(rows <= dataset.n_rows(), "margin buffer longer than its dataset");
  const MatrixRows reader(dataset);
  over_rows(rows, kRouteParallel, kRouteChunk, [&](std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t r = lo; r < hi; ++r) {
      const auto row = reader.row(r);
      const std::uint64_t leaf = tree.find_leaf(row);
      if (multi_output) {
        add_multi(tree, leaf, margins.subspan(r * width, width));
      } else {
        // leaf_output takes the row so that linear leaves can evaluate their model.
        margins[r * width + output] += tree.leaf_output(leaf, row);
      }
    }
  });
}

}  // namespace tervane::training
