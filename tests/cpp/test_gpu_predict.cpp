// GPU batch prediction: the forest layout the upload sends, the row copy, the buffer-set
// pool, refusals, and margins equal to the CPU's bit for bit (run on the machine's adapter).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/shared.h"
#include "backend/wgpu.h"
#include "data/dmatrix.h"
#include "gpu_testing.h"
#include "model_fixtures.h"
#include "rng.h"
#include "tree_testing.h"

namespace tervane {
namespace {

using backend::GpuModel;
using model::Iterations;

// Missing and absent cells must read back as exactly this pattern, whatever the storage.
constexpr std::uint32_t kQuietNan = 0x7FC00000u;

// Comparing bit patterns makes EXPECT_EQ exact for NaNs and signed zeros.
std::vector<std::uint32_t> bits_of(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// The same cells three ways: dense with NaN missing, dense with -999 as the marker, and CSR
// without the missing cells.
std::vector<std::pair<std::string, data::DMatrix>> matrices(const std::vector<float>& x, std::uint64_t cols) {
  // Integer division drops any trailing partial row. The marker copy swaps every NaN for -999 and
  // declares -999 missing, so all three matrices describe the same cells.
  const std::uint64_t rows = x.size() / cols;
  std::vector<float> marked = x;
  for (float& v : marked) {
    if (std::isnan(v)) v = -999.0f;
  }
  std::vector<std::pair<std::string, data::DMatrix>> out;
  out.emplace_back("dense", data::DMatrix::from_dense_vec(std::vector<float>(x), rows, cols));
  out.emplace_back("marker", data::DMatrix::from_dense_with_missing(marked, rows, cols, -999.0f));
  out.emplace_back("csr", testing::as_csr(x, rows, cols));
  return out;
}

TEST(GpuPredict, LayoutFoldsWeightsAndMapsOutputs) {
  Rng rng(3);
  const std::vector<float> x = testing::random_data(rng, 64, 4);
  // Draws trees from the shared rng, so each block below gets different trees.
  const auto trees = [&](std::size_t n, testing::RandomTreeOptions o) {
    std::vector<tree::RegTree> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(testing::random_tree(rng, x, 4, o));
    return v;
  };
  {
    model::BoostedModel m = testing::model_of(trees(2, {}), 4);
    // The second tree has weight 0.5. The layout must multiply that tree's leaf values by it and
    // leave every split node's extra word unchanged.
    m.tree_weights.weights = std::vector<float>{1.0f, 0.5f};
    const tree::CompactForest& forest = m.compact_forest();
    const backend::ForestLayout layout = backend::forest_layout(m);
    ASSERT_EQ(layout.nodes.size(), forest.nodes.size());
    for (std::size_t i = 0; i < forest.nodes.size(); ++i) {
      // A node that is its own child is a leaf, and its extra word is the leaf value's bits. Nodes
      // from the second tree's root onward belong to that tree.
      const bool leaf = forest.nodes[i].child == i;
      const bool second = i >= forest.trees[1].root;
      const float want = std::bit_cast<float>(forest.nodes[i].extra) * (leaf && second ? 0.5f : 1.0f);
      EXPECT_EQ(layout.nodes[i].extra, leaf ? std::bit_cast<std::uint32_t>(want) : forest.nodes[i].extra) << i;
    }
    // The model's own forest is untouched.
    EXPECT_EQ(bits_of(m.compact_forest().leaf_vectors), bits_of(forest.leaf_vectors));
  }
  {
    // Seven trees are assigned outputs two at a time, and the seventh wraps back to output 0.
    const model::BoostedModel m = testing::model_of(trees(7, {}), 4, 3, 2);
    const backend::ForestLayout layout = backend::forest_layout(m);
    std::vector<std::uint32_t> outputs;
    for (const backend::PTree& t : layout.trees) outputs.push_back(t.output);
    EXPECT_EQ(outputs, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2, 0}));
  }
  {
    testing::RandomTreeOptions o;
    // With leaf vectors of size 3, every tree writes from output 0 with its vector flag set. A
    // leaf's extra word is the offset of its three values in leaf_vectors.
    o.size_leaf_vector = 3;
    model::BoostedModel m = testing::model_of(trees(4, o), 4, 3, 2);
    m.tree_weights.weights = std::vector<float>{1.0f, 1.0f, 0.25f, 1.0f};
    const tree::CompactForest& forest = m.compact_forest();
    const backend::ForestLayout layout = backend::forest_layout(m);
    for (const backend::PTree& t : layout.trees) EXPECT_TRUE(t.output == 0 && t.vector == 1);
    // The third tree's nodes run from its root up to the fourth tree's root. Only the vector
    // entries its leaves point at get its 0.25 weight; all other entries must stay bit-identical.
    const std::uint32_t begin = forest.trees[2].root;
    const std::uint32_t end = forest.trees[3].root;
    std::vector<bool> scaled(forest.leaf_vectors.size(), false);
    for (std::uint32_t i = begin; i < end; ++i) {
      if (forest.nodes[i].child == i) {
        for (std::uint32_t j = 0; j < 3; ++j) scaled[forest.nodes[i].extra + j] = true;
      }
    }
    for (std::size_t i = 0; i < scaled.size(); ++i) {
      const float want = forest.leaf_vectors[i] * (scaled[i] ? 0.25f : 1.0f);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(layout.leaf_vectors[i]), std::bit_cast<std::uint32_t>(want)) << i;
    }
  }
}

TEST(GpuPredict, MaterializeRowsSendsNanForMissingAndAbsentCells) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Row 1 lacks column 1; -999 marks missing in the marker matrix.
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, nan, 6.0f, -0.0f, 8.0f, 9.0f};
  // Starting at row 1 with six slots fills rows 1 and 2 of three columns, overwriting the 1.0
  // fill. The missing cell must come back as kQuietNan in every storage form, and -0.0 must keep
  // its sign.
  for (auto& [name, matrix] : matrices(x, 3)) {
    std::vector<float> out(6, 1.0f);
    backend::shared::materialize_rows(matrix, 1, out);
    const std::vector<std::uint32_t> want = {std::bit_cast<std::uint32_t>(4.0f), kQuietNan,
                                             std::bit_cast<std::uint32_t>(6.0f), std::bit_cast<std::uint32_t>(-0.0f),
                                             std::bit_cast<std::uint32_t>(8.0f), std::bit_cast<std::uint32_t>(9.0f)};
    EXPECT_EQ(bits_of(out), want) << name;
    // Rows past the matrix are all missing.
    std::vector<float> past(6, 1.0f);
    // Starting at row 2 covers row 2 and a row 3 the matrix does not have.
    backend::shared::materialize_rows(matrix, 2, past);
    EXPECT_EQ(bits_of(past).back(), kQuietNan) << name;
  }
  // Columns stored out of order, a missing marker value, and a row without cells.
  const data::DMatrix stored = data::DMatrix::from_csr({0, 3, 3}, {2, 0, 1}, {5.0f, -999.0f, 7.0f}, 3);
  const data::DMatrix shuffled = stored.with_storage(stored.storage(), -999.0f);
  std::vector<float> out(6, 1.0f);
  backend::shared::materialize_rows(shuffled, 0, out);
  EXPECT_EQ(bits_of(out), (std::vector<std::uint32_t>{kQuietNan, std::bit_cast<std::uint32_t>(7.0f),
                                                      std::bit_cast<std::uint32_t>(5.0f), kQuietNan, kQuietNan,
                                                      kQuietNan}));
}

// Every tree model of the fixtures, on three storages, over several ranges: the GPU's
// margins are the CPU's, bit for bit.
TEST(GpuPredict, MarginsEqualTheCpu) {
  TERVANE_REQUIRE_GPU(ctx);
  Rng rng(11);
  for (testing::NamedModel& fixture : testing::structure_fixtures()) {
    const model::BoostedModel& m = fixture.model;
    // Linear models and linear leaves are skipped; Refusals shows to_wgpu rejects them.
    if (m.linear || fixture.name == "linear leaves") continue;
    const std::uint64_t cols = m.n_features;
    const std::vector<float> x = testing::random_data(rng, 300, cols, 0.1, {true, false, true, false});
    const GpuModel gpu = m.to_wgpu();
    // An empty forest counts as zero rounds. Rounds(0, 0) is always an empty range. Rounds(1,
    // rounds) is added only for models without shrinkage that have two or more rounds, and
    // rounds(0, 1) whenever there are two or more.
    const std::uint64_t rounds = m.trees().empty() ? 0 : m.num_boost_rounds();
    std::vector<Iterations> ranges = {Iterations::best(), Iterations::rounds(0, rounds), Iterations::rounds(0, 0)};
    if (rounds >= 2 && !m.shrinkage) ranges.push_back(Iterations::rounds(1, rounds));
    if (rounds >= 2) ranges.push_back(Iterations::rounds(0, 1));
    for (auto& [name, matrix] : matrices(x, cols)) {
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        // For every storage and range, the row count, the width and every margin bit must match
        // the CPU.
        const auto cpu = m.margins_of(data::Rows::matrix(matrix), ranges[i]);
        const auto got = gpu.predict_margin(matrix, ranges[i]);
        ASSERT_EQ(got.rows, cpu.rows);
        ASSERT_EQ(got.width, cpu.width);
        ASSERT_EQ(bits_of(got.values), bits_of(cpu.values)) << fixture.name << ", " << name << ", range " << i;
      }
    }
    // Base margins per row and per output.
    for (const std::uint64_t per_row : {std::uint64_t{1}, m.n_outputs}) {
      std::vector<float> base(300 * per_row);
      for (float& b : base) b = rng.next_f32() - 0.5f;
      const data::DMatrix with = data::DMatrix::from_dense_vec(std::vector<float>(x), 300, cols).with_base_margin(base);
      EXPECT_EQ(bits_of(gpu.predict_margin(with, Iterations::best()).values),
                bits_of(m.margins_of(data::Rows::matrix(with), Iterations::best()).values))
          << fixture.name;
    }
  }
}

TEST(GpuPredict, Refusals) {
  TERVANE_REQUIRE_GPU(ctx);
  // The check fails if f returns normally. Only TervaneError is caught, so any other exception
  // escapes and fails the test, and the message must match exactly.
  const auto expect_error = [](auto&& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const TervaneError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  std::vector<testing::NamedModel> fixtures = testing::structure_fixtures();
  // A fixture name not found throws std::runtime_error, which fails the test.
  const auto named = [&](const std::string& name) -> const model::BoostedModel& {
    for (const auto& f : fixtures) {
      if (f.name == name) return f.model;
    }
    throw std::runtime_error(name);
  };
  expect_error([&] { (void)named("gblinear").to_wgpu(); },
               "incompatible model for `model`: gblinear models predict from their linear weights, not the tree forest");
  expect_error([&] { (void)named("linear leaves").to_wgpu(); },
               "incompatible model for `model`: `linear_tree` models predict through per-leaf linear models, which the "
               "GPU forest does not hold");
  // The expected text shows the reason string given to upload reported as a backend error, even
  // though the model is gblinear.
  expect_error([&] { (void)GpuModel::upload(named("gblinear"), ctx, "the adapter reassociates"); },
               "GPU backend error: the adapter reassociates");

  const GpuModel gpu = named("categorical").to_wgpu();
  Rng rng(2);
  // Three columns are fed to a model that expects four features.
  const data::DMatrix narrow = data::DMatrix::from_dense_vec(testing::random_data(rng, 10, 3), 10, 3);
  expect_error([&] { (void)gpu.predict_margin(narrow, Iterations::best()); },
               "dimension mismatch: prediction feature count (expected 4, got 3)");
  // 20 base margins for 10 rows, where this model expects one per row.
  const std::vector<float> base(20, 0.0f);
  const data::DMatrix bad_base =
      data::DMatrix::from_dense_vec(testing::random_data(rng, 10, 4), 10, 4).with_base_margin(base);
  expect_error([&] { (void)gpu.predict_margin(bad_base, Iterations::best()); },
               "dimension mismatch: prediction base_margin length (expected 10, got 20)");
}

TEST(GpuPredict, PoolKeepsEightSetsAndReusesLargerOnes) {
  TERVANE_REQUIRE_GPU(ctx);
  const GpuModel gpu = testing::structure_fixtures()[1].model.to_wgpu();
  std::vector<backend::PredictBuffers> sets;
  // All nine are checked out before any is returned, so nine distinct sets exist. Checking them
  // all back in leaves only eight pooled.
  for (int i = 0; i < 9; ++i) sets.push_back(gpu.checkout(backend::BlockShape{64, 4, 1, 64}));
  for (auto& s : sets) gpu.checkin(std::move(s));
  EXPECT_EQ(gpu.pooled_sets(), 8u);
  // A larger set serves a smaller request of the same columns and outputs; others do not fit.
  const backend::PredictBuffers small = gpu.checkout(backend::BlockShape{32, 4, 1, 40});
  EXPECT_EQ(small.shape.rows_per_block, 64u);
  EXPECT_EQ(gpu.pooled_sets(), 7u);
  const backend::PredictBuffers other = gpu.checkout(backend::BlockShape{32, 5, 1, 40});
  EXPECT_EQ(other.shape.columns, 5u);
  EXPECT_EQ(gpu.pooled_sets(), 7u);
}

TEST(GpuPredict, ThreadsShareOneModel) {
  TERVANE_REQUIRE_GPU(ctx);
  const testing::NamedModel fixture = testing::structure_fixtures()[2];  // vector leaves
  const GpuModel gpu = fixture.model.to_wgpu();
  Rng rng(5);
  const data::DMatrix matrix = data::DMatrix::from_dense_vec(testing::random_data(rng, 2000, 4, 0.1), 2000, 4);
  const auto want = bits_of(fixture.model.margins_of(data::Rows::matrix(matrix), Iterations::best()).values);
  std::vector<std::vector<std::uint32_t>> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each of six threads predicts three times on the same GpuModel and writes only its own slot.
    // Afterwards the pool may hold at most one set per thread.
    threads.emplace_back([&, i] {
      for (int rep = 0; rep < 3; ++rep) got[i] = bits_of(gpu.predict_margin(matrix, Iterations::best()).values);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_LE(gpu.pooled_sets(), got.size());
}

// Run in its own process by FailedSetIsDropped: a reported device error poisons the context.
TEST(GpuPredictProcess, DISABLED_FailedSet) {
  // The DISABLED_ prefix keeps normal runs from executing this test; FailedSetIsDropped starts it
  // in a separate process by name.
  TERVANE_REQUIRE_GPU(ctx);
  const GpuModel gpu = testing::structure_fixtures()[1].model.to_wgpu();
  Rng rng(4);
  const data::DMatrix matrix = data::DMatrix::from_dense_vec(testing::random_data(rng, 20, 4), 20, 4);
  (void)gpu.predict_margin(matrix, Iterations::best());
  EXPECT_EQ(gpu.pooled_sets(), 1u);
  // After this device error, the next prediction must fail with the device's message.
  ctx.report_uncaptured("device lost");
  try {
    (void)gpu.predict_margin(matrix, Iterations::best());
    ADD_FAILURE() << "predicted on a failed device";
  } catch (const TervaneError& e) {
    EXPECT_EQ(std::string(e.what()), "GPU backend error: the wgpu device reported: device lost");
  }
  // The set the failed call took is not handed to the next call.
  EXPECT_EQ(gpu.pooled_sets(), 0u);
  // _exit ends the process without returning into the test runner. The exit code tells the parent
  // whether any expectation failed, and only kPassed counts as a pass.
  _exit(::testing::Test::HasFailure() ? 1 : gpu_testing::kPassed);
}

TEST(GpuPredict, FailedSetIsDropped) {
  TERVANE_REQUIRE_GPU(ctx);
  // Running the test in another process keeps its poisoned context out of this one, and the test
  // requires that process's kPassed code.
  EXPECT_EQ(gpu_testing::run_test_process("GpuPredictProcess.DISABLED_FailedSet", {}), gpu_testing::kPassed);
}

// A model uploaded before a fork reports the fork in the child instead of touching the device.
TEST(GpuPredict, ForkedChildRefuses) {
  TERVANE_REQUIRE_GPU(ctx);
  const GpuModel gpu = testing::structure_fixtures()[1].model.to_wgpu();
  Rng rng(9);
  const data::DMatrix matrix = data::DMatrix::from_dense_vec(testing::random_data(rng, 20, 4), 20, 4);
  (void)gpu.predict_margin(matrix, Iterations::best());
  // The parent's pid is taken before fork because the child's error message must name it.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child exits with 0 for the exact message, 2 for a TervaneError with other text, and
    // stays at 1 if nothing was thrown.
    int code = 1;
    try {
      (void)gpu.predict_margin(matrix, Iterations::best());
    } catch (const TervaneError& e) {
      const std::string want = fmt::format(
          "GPU backend error: the GPU context was created in process {} and cannot be used after a fork", parent);
      code = std::string(e.what()) == want ? 0 : 2;
    }
    _exit(code);
  }
  int status = 0;
  // Only a normal child exit with code 0 passes, so a crash or uncaught exception in the child
  // also fails the test.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tervane
