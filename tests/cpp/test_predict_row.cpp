// Single-row prediction: the request checks, margins equal to batch prediction's bits for
// every walk, layout and output subset, gblinear and shrinkage models, the argmax class,
// and no heap allocation once the compact forest exists.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "data_testing.h"
#include "model/model.h"
#include "model/predict.h"
#include "tree_testing.h"

// The replaced operator new below takes its memory from malloc, so free is its delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Allocations made by this thread while counting is on.
thread_local bool g_counting = false;
// Reset to zero by the no-allocation test just before counting starts. Being thread_local, it
// leaves out allocations made by any other thread.
thread_local std::size_t g_allocations = 0;

// Every form of new and delete is replaced: a form left to the runtime (the nothrow new of
// std::stable_sort, say) would pair its allocator with our free, a mismatch to ASan.
void* allocate(std::size_t n, std::size_t align) noexcept {
  // Counted before the size is adjusted, so zero-byte requests count too, as do requests that go
  // on to fail.
  if (g_counting) ++g_allocations;
  // malloc(0) may return null, which allocate_or_throw would take as failure and turn into
  // bad_alloc. Asking for one byte keeps a zero-size new from throwing.
  if (n == 0) n = 1;
  // The plain forms pass 0 and take this path. Only over-aligned requests, whose alignment exceeds
  // what malloc guarantees, reach posix_memalign.
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  // posix_memalign reports failure through its return code and leaves p unset, so the code is
  // checked rather than p. A failure yields null, which the nothrow forms return as is.
  return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

// The throwing forms of new must never return null, so a null from allocate becomes bad_alloc
// here.
void* allocate_or_throw(std::size_t n, std::size_t align) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}

// Converts the enum to its byte count, which allocate compares against alignof(std::max_align_t).
std::size_t align_of(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

// A sanitizer walks an allocation's callers by frame pointers. With a frame of its own, a new
// called from a library without them (the Vulkan layers) still names that library, which the
// leak suppressions look for.
#define KEEPS_FRAME [[gnu::optimize("no-omit-frame-pointer")]]

// The forms without an alignment argument pass 0, so they always take the malloc path in allocate.
KEEPS_FRAME void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
KEEPS_FRAME void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
KEEPS_FRAME void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, align_of(a));
}
KEEPS_FRAME void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, align_of(a));
}
// The nothrow forms hand back allocate's null on failure instead of throwing.
KEEPS_FRAME void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0);
}
KEEPS_FRAME void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0);
}
KEEPS_FRAME void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, align_of(a));
}
KEEPS_FRAME void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, align_of(a));
}
// Memory from malloc and from posix_memalign can both be released by free, so every delete form
// ignores its size and alignment arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace tervane::model {
namespace {

using data::Rows;
using tree::RegTree;

// Marks a missing feature value in the rows these tests build.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Used to check that non-missing values must be finite.
constexpr float kInf = std::numeric_limits<float>::infinity();

bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Every row's margins through margin_row against batch margins of the same rows, for the
// whole output range and for every single output.
void expect_rows_match_batch(const BoostedModel& m, const std::vector<float>& values, const Iterations& it) {
  const std::uint64_t cols = m.n_features, k = m.n_outputs;
  // Integer division drops a trailing partial row. For example, 40 rows of 6 columns is 240
  // values, giving 40.
  const std::uint64_t rows = values.size() / cols;
  // Computed once, with row r's outputs at batch[r*k] through batch[r*k + k - 1].
  const std::vector<float> batch = m.margins_of(Rows::dense(values, cols), it).values;
  std::vector<float> out(k);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::span<const float> row = std::span(values).subspan(r * cols, cols);
    // The same validated range feeds both the full-range call and every single-output call below.
    const RoundRange rounds = m.row_request(row, it);
    m.margin_row(row, rounds, 0, k, out);
    ASSERT_TRUE(same_bits(out, std::span(batch).subspan(r * k, k))) << "row " << r;
    for (std::uint64_t o = 0; o < k; ++o) {
      float one = 0.0f;
      // Asking for output o alone must produce the same bits as that slot of the full batch. This
      // shows a subset of outputs is computed independently of the others.
      m.margin_row(row, rounds, o, o + 1, std::span(&one, 1));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(one), std::bit_cast<std::uint32_t>(batch[r * k + o])) << r << " " << o;
    }
  }
}

TEST(PredictRow, MatchesBatchPrediction) {
  struct Case {
    const char* name;
    testing::RandomTreeOptions options;
    std::uint64_t cols;
    std::uint64_t outputs;
    std::uint64_t parallel;
    std::uint64_t trees;
  };
  // Builds the tree options for one case: depth, whether trees are full or symmetric, which
  // columns are categorical, and the leaf vector size, where 0 means scalar leaves.
  const auto opts = [](std::uint32_t depth, bool full, bool symmetric, std::vector<bool> cat, std::uint64_t vec) {
    testing::RandomTreeOptions o;
    o.depth = depth;
    o.full = full;
    o.symmetric = symmetric;
    o.categorical = std::move(cat);
    o.size_leaf_vector = vec;
    return o;
  };
  const std::vector<Case> cases = {
      {"17 shallow trees: one lock-step group and one alone", opts(5, true, false, {}, 0), 6, 1, 1, 17},
      {"uneven and symmetric depths", opts(7, false, false, {}, 0), 5, 1, 1, 40},
      {"categorical groups walk tree by tree", opts(4, true, false, {true, false, true}, 0), 3, 1, 1, 35},
      {"depth 17 walks tree by tree", opts(17, false, false, {}, 0), 4, 1, 1, 20},
      {"wide rows compute keys per node", opts(6, true, false, {}, 0), 130, 1, 1, 33},
      {"three outputs, two parallel trees", opts(4, false, false, {}, 0), 4, 3, 2, 36},
      {"vector leaves", opts(4, true, false, {}, 3), 4, 3, 2, 34},
      {"symmetric trees", opts(6, true, true, {}, 0), 5, 1, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reseeds, so each case's data and trees do not depend on the cases before it.
    Rng rng(11);
    const std::vector<float> values = testing::random_data(rng, 40, c.cols, 0.1, c.options.categorical);
    std::vector<RegTree> trees;
    for (std::uint64_t t = 0; t < c.trees; ++t) trees.push_back(testing::random_tree(rng, values, c.cols, c.options));
    BoostedModel m = testing::model_of(std::move(trees), c.cols, c.outputs, c.parallel);
    m.tree_weights.weights.emplace();
    // Gives every tree a weight other than 1, so any difference in how the two paths apply tree
    // weights would change the bits.
    for (std::uint64_t t = 0; t < c.trees; ++t) m.tree_weights.weights->push_back(0.5f + rng.next_f32());
    ASSERT_NO_THROW(m.validate_structure());
    expect_rows_match_batch(m, values, Iterations::all());
    const std::uint64_t rounds = m.num_boost_rounds();
    // A range inside the model. If there were 17 rounds, 17/3 = 5 and 17 - 17/4 = 13 would give
    // 5..13.
    expect_rows_match_batch(m, values, Iterations::rounds(rounds / 3, rounds - rounds / 4));
  }
}

TEST(PredictRow, LinearLeavesAndAllMissingRows) {
  Rng rng(4);
  const std::uint64_t cols = 3;
  std::vector<float> values = testing::random_data(rng, 30, cols, 0.2);
  // Overwrites the first row only, since the first cols values are row 0.
  for (std::uint64_t c = 0; c < cols; ++c) values[c] = kNaN;  // a row of missing values only
  std::vector<RegTree> trees;
  testing::RandomTreeOptions o;
  o.depth = 4;
  for (int t = 0; t < 20; ++t) trees.push_back(testing::random_tree(rng, values, cols, o));
  // One tree among twenty gets linear leaves, so plain and linear trees are summed in the same
  // model.
  RegTree& lin = trees[9];
  tree::LinearLeaves l;
  // Offsets has one more entry than there are nodes. Node i's terms run from offsets[i] to
  // offsets[i+1]: one term for a leaf, none for an internal node. Every node still gets an
  // intercept.
  l.offsets.push_back(0);
  for (std::size_t i = 0; i < lin.nodes.size(); ++i) {
    l.intercepts.push_back(rng.next_f64());
    if (lin.nodes[i].is_leaf()) {
      l.features.push_back(static_cast<std::uint32_t>(i % cols));
      l.coeffs.push_back(rng.next_f64() - 0.5);
    }
    l.offsets.push_back(static_cast<std::uint32_t>(l.features.size()));
  }
  lin.linear = std::move(l);
  const BoostedModel m = testing::model_of(std::move(trees), cols);
  ASSERT_NO_THROW(m.validate_structure());
  expect_rows_match_batch(m, values, Iterations::all());
}

TEST(PredictRow, GblinearShrinkageAndEmptyModels) {
  BoostedModel lin;
  lin.n_features = 2;
  lin.n_outputs = 2;
  lin.n_targets = 2;
  lin.base_score = {0.5f, -0.5f};
  // With row {NaN, 2}, missing feature 0 adds nothing. Feature 1 adds 2×3 and 2×4, reading the
  // weights as feature-major. Base scores 0.5 and -0.5 plus biases 0.25 and 0.75 give the
  // constants 0.75 and 0.25.
  lin.linear = LinearModel{{1.0f, 2.0f, 3.0f, 4.0f}, {0.25f, 0.75f}};
  const std::vector<float> row = {kNaN, 2.0f};
  float out[2];
  lin.margin_row(row, lin.row_request(row, Iterations::best()), 0, 2, out);
  EXPECT_EQ(out[0], 0.75f + 6.0f);
  EXPECT_EQ(out[1], 0.25f + 8.0f);
  // Only output 1 is requested, so its value lands in out[0].
  lin.margin_row(row, RoundRange{3, 7}, 1, 2, std::span(out, 1));  // rounds play no part
  EXPECT_EQ(out[0], 0.25f + 8.0f);

  // With no trees, the margins are the base scores alone.
  BoostedModel empty = testing::model_of({}, 3, 3);
  empty.base_score = {1.0f, 3.0f, 3.0f};
  float three[3];
  const std::vector<float> zeros(3, 0.0f);
  empty.margin_row(zeros, empty.row_request(zeros, Iterations::all()), 0, 3, three);
  EXPECT_EQ(std::vector<float>(three, three + 3), empty.base_score);
  // Base scores {1, 3, 3} tie at index 1 and index 2; index 1 is returned.
  EXPECT_EQ(empty.row_class(zeros, RoundRange{0, 0}), 1u);  // the first of two equal maxima
  empty.base_score = {kNaN, 5.0f, 1.0f};
  EXPECT_EQ(empty.row_class(zeros, RoundRange{0, 0}), 0u);  // NaN in column 0 is never replaced

  // A shrinkage model: margins follow the recurrence exactly as batch prediction does.
  Rng rng(5);
  const std::uint64_t cols = 4;
  const std::vector<float> values = testing::random_data(rng, 20, cols, 0.1);
  testing::RandomTreeOptions o;
  std::vector<RegTree> trees;
  for (int t = 0; t < 8; ++t) trees.push_back(testing::random_tree(rng, values, cols, o));
  BoostedModel shrunk = testing::model_of(std::move(trees), cols, 2);
  // Four per-round factors and two per-output intercepts. The 8 trees over 2 outputs make the 4
  // rounds that scaling(4, 2) is given.
  const Shrinkage record{{1.0, 0.5, 1.0, 0.75}, {0.25f, -1.5f}};
  const ShrinkageScaling scaled = record.scaling(4, 2);
  shrunk.tree_weights.weights = scaled.weights;
  shrunk.base_score = scaled.intercepts;
  shrunk.shrinkage = record;
  ASSERT_NO_THROW(shrunk.validate_structure());
  expect_rows_match_batch(shrunk, values, Iterations::all());
  // Shrinkage models accept only ranges that start at 0, so this prefix is the one partial range
  // tested here.
  expect_rows_match_batch(shrunk, values, Iterations::rounds(0, 2));
}

TEST(PredictRow, ClassesOfManyOutputs) {
  // 130 outputs of single-leaf trees: the largest margin is found across the blocks of 64.
  for (const std::uint64_t winner : {0, 63, 64, 127, 129}) {
    std::vector<RegTree> trees;
    for (std::uint64_t k = 0; k < 130; ++k) {
      RegTree t = RegTree::with_root(1.0f);
      t.nodes[0].leaf_value = k == winner ? 2.0f : static_cast<float>(k % 7) * 0.1f;
      trees.push_back(std::move(t));
    }
    // One single-leaf tree per output; the two row values reach no split.
    const BoostedModel m = testing::model_of(std::move(trees), 2, 130);
    const std::vector<float> row = {0.0f, 1.0f};
    EXPECT_EQ(m.row_class(row, m.row_request(row, Iterations::all())), winner);
  }
}

TEST(PredictRow, RequestChecks) {
  Rng rng(2);
  // More than 256 columns, so a bad value can be placed beyond the first chunk the check reads.
  const std::uint64_t cols = 300;
  const std::vector<float> values = testing::random_data(rng, 3, cols, 0.1);
  testing::RandomTreeOptions o;
  std::vector<RegTree> trees;
  for (int t = 0; t < 10; ++t) trees.push_back(testing::random_tree(rng, values, cols, o));
  BoostedModel m = testing::model_of(std::move(trees), cols, 2);
  std::vector<float> row(values.begin(), values.begin() + cols);
  const std::vector<float> short_row(row.begin(), row.end() - 1);
  std::vector<float> plus = row, minus = row, nan = row;
  plus[280] = kInf;  // past the first chunk of 256 values
  minus[3] = -kInf;
  // A row made entirely of missing values passes the finiteness check and is predicted like any
  // other row.
  for (float& v : nan) v = kNaN;
  const char* finite = "invalid row: non-missing feature values must be finite";
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: prediction feature count (expected 300, got 299)",
                       m.row_request(short_row, Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, finite, m.row_request(plus, Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, finite, m.row_request(minus, Iterations::all()));
  // 10 trees over 2 outputs make 5 iterations, so an end of 6 is past the last one.
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `iterations`: 0..6 is out of range for a model with 5 iterations",
                       m.row_request(row, Iterations::rounds(0, 6)));
  // A valid request comes back as the same range.
  EXPECT_EQ(m.row_request(nan, Iterations::rounds(2, 4)), (RoundRange{2, 4}));
  expect_rows_match_batch(m, nan, Iterations::all());

  // Five factors, one for each of the 5 iterations this model has.
  const Shrinkage record{{1.0, 0.5, 0.5, 0.5, 0.5}, {0.0f, 0.0f}};
  const ShrinkageScaling scaled = record.scaling(5, 2);
  m.tree_weights.weights = scaled.weights;
  m.base_score = scaled.intercepts;
  m.shrinkage = record;
  ASSERT_NO_THROW(m.validate_structure());
  // After shrinkage is attached, the same kind of mid-model range that worked before is rejected.
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `iterations`: a model trained with model shrinkage rescales its "
                       "earlier iterations every iteration, so 2..5 has no meaning; use a range starting at 0",
                       m.row_request(row, Iterations::rounds(2, 5)));
}

TEST(PredictRow, NoHeapAllocationOnceTheForestExists) {
  Rng rng(9);
  const std::uint64_t cols = 8;
  const std::vector<float> values = testing::random_data(rng, 4, cols, 0.1, {false, true});
  testing::RandomTreeOptions o;
  o.depth = 6;
  o.categorical = {false, true};
  std::vector<RegTree> trees;
  for (int t = 0; t < 60; ++t) trees.push_back(testing::random_tree(rng, values, cols, o));
  const BoostedModel m = testing::model_of(std::move(trees), cols, 3);
  // Builds the compact forest before counting starts, so its own allocations are not counted.
  m.compact_forest();
  const std::span<const float> row = std::span(values).first(cols);
  float out[3];
  // Reset before enabling, so only allocations from the three calls below are counted.
  g_allocations = 0;
  g_counting = true;
  const RoundRange rounds = m.row_request(row, Iterations::all());
  m.margin_row(row, rounds, 0, 3, out);
  const std::uint64_t cls = m.row_class(row, rounds);
  // Counting stops before the assertions, since gtest's reporting may allocate.
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
  // Also checks that the class returned is one of the model's 3 outputs.
  EXPECT_LT(cls, 3u);
}

}  // namespace
}  // namespace tervane::model
