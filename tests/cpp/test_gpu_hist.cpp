// GPU histograms: windows, slices and the bin store; the backend's refusals; histograms equal
// to the CPU backend's bit for bit over layouts, gradients and row sets, with the node
// counters showing which side built each node; staging; concurrent builds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "backend/wgpu_hist.h"
#include "data_testing.h"
#include "gpu_testing.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "pool_testing.h"
#include "test_hist_support.h"

namespace tervane::backend {
namespace {

using namespace tervane::hist_testing;

// Tests the GPU histogram backend: the layout helpers (bin windows, slice counts, 16-bit packing,
// the feature-major bin store), the reasons create refuses a dataset, and builds that must match
// the CPU backend byte for byte. Build tests read the gpu_nodes and cpu_nodes counters before and
// after to see which side built a node, which depends on the row count, the gradient values,
// whether gradients were prepared and whether the index is the backend's own. same_bits compares
// with memcmp, so 0.0 against -0.0, or differing NaN bits, count as different.
bool same_bits(const std::vector<GradStats>& a, const std::vector<GradStats>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GradStats)) == 0;
}

TEST(GpuHistLayout, WindowsSlicesAndPacking) {
  // Features of 300, 0 and 256 bins.
  const std::vector<std::uint32_t> cuts = {0, 300, 300, 556};
  // The expected windows show feature 0's 300 bins taking two windows, feature 1 with no bins
  // taking none, and feature 2's 256 bins one, so a window spans at most 256 bins.
  EXPECT_EQ(windows_of(cuts), (std::vector<Window>{{0, 0, 300, 0}, {0, 0, 300, 256}, {2, 300, 256, 0}}));
  EXPECT_TRUE(windows_of(std::vector<std::uint32_t>{0}).empty());
  // The expected counts: 16 for 262144, 1 for 4194304, and 64 for 1000, the largest here.
  EXPECT_EQ(slice_count(262144), 16u);
  EXPECT_EQ(slice_count(1000), 64u);
  EXPECT_EQ(slice_count(4194304), 1u);
  // Two 16-bit values per word, the first in the low half; with an odd count the last high half is
  // zero.
  EXPECT_EQ(pack_u16(std::vector<std::uint16_t>{1, 2, 0xFFFF}), (std::vector<std::uint32_t>{0x00020001u, 0x0000FFFFu}));
  EXPECT_TRUE(pack_u16({}).empty());
}

// Entry f x rows + r: the global bin, or the sentinel of the store's width.
std::vector<std::uint32_t> store_entries(const BinStore& store, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Entry i is a whole word in a wide store; in a narrow one it is half of word i / 2, the low
    // half for even i, so entry 3 is the high half of word 1.
    out[i] = store.wide ? store.words[i] : (store.words[i / 2] >> (16 * (i % 2))) & 0xFFFF;
  }
  return out;
}

TEST(GpuHistLayout, BinStoreInEveryLayout) {
  struct Case {
    BinWidth width;
    ColumnLayout layout;
    std::vector<std::uint32_t> bins;
    bool wide;
  };
  // U16 indexes give a narrow store and U32 sparse a wide one; U32 absent stays narrow for 10 bins
  // but goes wide for 65533 + 2 bins.
  const std::vector<Case> cases = {
      {BinWidth::U16, ColumnLayout::Dense, {3, 5, 2}, false},  {BinWidth::U16, ColumnLayout::Sparse, {3, 5, 2}, false},
      {BinWidth::U32, ColumnLayout::Sparse, {3, 5, 2}, true},  {BinWidth::U16, ColumnLayout::Absent, {3, 5, 2}, false},
      {BinWidth::U32, ColumnLayout::Absent, {3, 5, 2}, false}, {BinWidth::U32, ColumnLayout::Absent, {65533, 2}, true},
  };
  for (const auto& c : cases) {
    // Only the non-dense layouts get a missing rate, 0.3.
    const double missing = c.layout == ColumnLayout::Dense ? 0.0 : 0.3;
    const auto cells = random_bins(7, c.bins, missing, 5);
    const auto index = make_index(cells, c.bins, c.width, c.layout);
    const BinStore store = bin_store(index);
    EXPECT_EQ(store.wide, c.wide);
    const std::uint32_t sentinel = c.wide ? 0xFFFFFFFFu : 0xFFFFu;
    std::vector<std::uint32_t> want;
    for (std::size_t f = 0; f < c.bins.size(); ++f) {
      // Expected entries are feature-major: for each feature, each row's global bin (the feature's
      // cut pointer plus its local bin), or the sentinel when the cell is missing.
      for (const auto& row : cells) want.push_back(row[f] ? index.cuts.cut_ptrs[f] + *row[f] : sentinel);
    }
    EXPECT_EQ(store_entries(store, want.size()), want);
  }
}

TEST(GpuHist, CreateRefusals) {
  TERVANE_REQUIRE_GPU(ctx);
  // refusal returns the text of the TervaneError thrown by create, or an empty string if create
  // succeeds.
  const auto refusal = [](const GHistIndex& index) -> std::string {
    try {
      WgpuHistBackend::create(index);
    } catch (const TervaneError& e) {
      return e.what();
    }
    return "";
  };
  // fake builds an index with rows, features and cut pointers but no real bin codes; cut values
  // are sized to the last pointer.
  const auto fake = [](std::uint64_t rows, std::uint64_t features, std::vector<std::uint32_t> cut_ptrs) {
    GHistIndex index;
    index.n_rows = rows;
    index.n_features = features;
    index.cuts.cut_values.resize(cut_ptrs.back());
    index.cuts.cut_ptrs = std::move(cut_ptrs);
    index.column_bins.layout = ColumnLayout::Dense;
    index.row_bins.codes = data::UninitVector<std::uint32_t>();
    return index;
  };
  // Zero rows, or zero bins in total, are refused as an empty dataset.
  EXPECT_EQ(refusal(fake(0, 1, {0, 4})), "invalid data: the wgpu backend needs a non-empty binned dataset");
  EXPECT_EQ(refusal(fake(5, 1, {0, 0})), "invalid data: the wgpu backend needs a non-empty binned dataset");
  // 2^30 + 1 rows of one feature here, and 2^20 rows of 1025 features below, both put rows ×
  // features above 2^30.
  EXPECT_EQ(refusal(fake((1u << 30) + 1, 1, {0, 4})),
            "invalid data: the dataset exceeds the wgpu backend's index limits (1073741825 rows x 1 features, 4 bins)");
  // 1025 features with no bins at all still get the empty-dataset text, although the sizes would
  // also exceed the index limits.
  EXPECT_EQ(refusal(fake(1u << 20, 1025, std::vector<std::uint32_t>(1026, 0))),
            "invalid data: the wgpu backend needs a non-empty binned dataset");
  std::vector<std::uint32_t> wide_cuts(1026);
  for (std::size_t f = 0; f < wide_cuts.size(); ++f) wide_cuts[f] = static_cast<std::uint32_t>(f);
  EXPECT_EQ(refusal(fake(1u << 20, 1025, wide_cuts)),
            "invalid data: the dataset exceeds the wgpu backend's index limits (1048576 rows x 1025 features, 1025 bins)");
  // One bin more than 4194304.
  EXPECT_EQ(refusal(fake(1, 1, {0, 4194305})), "invalid data: the dataset's 4194305 bins exceed the wgpu backend's limit");
  std::vector<std::uint32_t> many(65537);
  for (std::size_t f = 0; f < many.size(); ++f) many[f] = static_cast<std::uint32_t>(f);
  // 65536 features of one bin each make 65536 windows, one past 65535.
  EXPECT_EQ(refusal(fake(1, 65536, many)),
            "invalid data: the dataset's 65536 (feature, bin window) items exceed the wgpu workgroup limit (65535)");
  // Past the adapter's storage binding limit: 32-bit bins of one feature, then gradients.
  const std::uint64_t limit = ctx.limits().storage_binding;
  // limit / 4 + 1 rows of 4-byte bins need one row more than the binding holds.
  EXPECT_EQ(refusal(fake(limit / 4 + 1, 1, {0, 4})),
            fmt::format("invalid data: the feature-major bins buffer ({} bytes) exceeds the wgpu adapter's storage "
                        "binding limit ({} bytes)",
                        4 * (limit / 4 + 1), limit));
  // Gradients take 16 bytes a row, so limit / 16 + 1 rows pass the limit while 16-bit bins of one
  // feature need only 2 bytes a row.
  const std::uint64_t rows = limit / 16 + 1;
  GHistIndex narrow = make_index(LocalBins(1, {0u}), {4}, BinWidth::U16, ColumnLayout::Dense);
  narrow.n_rows = rows;
  narrow.column_bins.codes.codes = data::UninitVector<std::uint16_t>(rows);
  // Zeroed codes put every row in bin 0, so only the gradient buffer's size is refused.
  std::memset(std::get<0>(narrow.column_bins.codes.codes).data(), 0, 2 * rows);
  EXPECT_EQ(refusal(narrow), fmt::format("invalid data: the gradient pairs buffer ({} bytes) exceeds the wgpu "
                                         "adapter's storage binding limit ({} bytes)",
                                         16 * rows, limit));
}

// Random local bins; a feature without bins is missing in every row.
LocalBins cells_of(std::uint64_t n, std::vector<std::uint32_t> bins, double missing, std::uint64_t seed) {
  // random_bins gets at least one bin per feature; features asked with 0 bins are then cleared in
  // every row.
  std::vector<std::uint32_t> some = bins;
  for (auto& b : some) b = std::max(b, 1u);
  LocalBins cells = random_bins(n, some, missing, seed);
  for (auto& row : cells) {
    for (std::size_t f = 0; f < bins.size(); ++f) {
      if (bins[f] == 0) row[f].reset();
    }
  }
  return cells;
}

// Dyadic uses small multiples of 0.125; the others plant a NaN, an infinity, a subnormal beside 1,
// zero hessians, or all zeros with a negative zero hessian, on top of random gradients.
enum class Grads { Normal, Dyadic, OneNan, OneInf, SubnormalAndOne, ZeroHess, AllZero };

std::vector<GradPair> make_grads(Grads kind, std::uint64_t n) {
  std::vector<GradPair> g = random_grads(n, 17);
  switch (kind) {
    case Grads::Normal: break;
    case Grads::Dyadic:
      // i % 9 - 4 runs from -4 to 4, giving gradients -0.5 to 0.5 in steps of 0.125 with hessian
      // 0.25.
      for (std::uint64_t i = 0; i < n; ++i) g[i] = {static_cast<float>(static_cast<int>(i % 9) - 4) * 0.125f, 0.25f};
      break;
    case Grads::OneNan: g[n / 3].grad = std::numeric_limits<float>::quiet_NaN(); break;
    case Grads::OneInf: g[n / 2].hess = std::numeric_limits<float>::infinity(); break;
    case Grads::SubnormalAndOne:
      g[1].grad = std::numeric_limits<float>::denorm_min();
      g[2].grad = 1.0f;
      break;
    case Grads::ZeroHess:
      for (auto& p : g) p.hess = 0.0f;
      break;
    case Grads::AllZero:
      // same_bits compares bytes, so the sign of each zero sum must agree between the two
      // backends.
      for (auto& p : g) p = {0.0f, -0.0f};
      break;
  }
  return g;
}

TEST(GpuHist, EqualsTheCpuBackend) {
  TERVANE_REQUIRE_GPU(ctx);
  constexpr std::uint64_t kRows = 20000;
  struct Layout {
    BinWidth width;
    ColumnLayout layout;
    std::vector<std::uint32_t> bins;
  };
  // A feature of 300 bins has a second window of 44; one of 0 bins (all missing) has none.
  const std::vector<std::uint32_t> full = {10, 300, 256, 7};
  const std::vector<std::uint32_t> mixed = {10, 300, 0, 256, 7};
  // Each layout pairs a bin width and column layout with per-feature bin counts; the last is a U32
  // absent index of 70000 + 3 bins.
  const std::vector<Layout> layouts = {
      {BinWidth::U16, ColumnLayout::Dense, full},   {BinWidth::U16, ColumnLayout::Sparse, mixed},
      {BinWidth::U32, ColumnLayout::Dense, full},   {BinWidth::U32, ColumnLayout::Sparse, mixed},
      {BinWidth::U16, ColumnLayout::Absent, mixed}, {BinWidth::U32, ColumnLayout::Absent, {70000, 3}},
  };
  enum Rows { All, Half, First8191, First8192 };
  struct Case {
    std::size_t layout;
    Grads grads;
    Rows rows;
    bool gpu;
  };
  // gpu names the side that must build the case: 8191 rows, or a NaN, infinity or subnormal
  // gradient, send the node to the CPU, while 8192 rows, zero hessians and all-zero gradients stay
  // on the GPU.
  const std::vector<Case> cases = {
      {0, Grads::Normal, All, true},           {1, Grads::Normal, Half, true},
      {2, Grads::Dyadic, Half, true},          {3, Grads::Normal, First8192, true},
      {4, Grads::Normal, All, true},           {5, Grads::Normal, Half, true},
      {0, Grads::Normal, First8191, false},    {0, Grads::OneNan, All, false},
      {1, Grads::OneInf, Half, false},         {0, Grads::SubnormalAndOne, All, false},
      {1, Grads::ZeroHess, Half, true},        {0, Grads::AllZero, All, true},
  };
  std::vector<std::optional<GHistIndex>> indexes(layouts.size());
  for (const auto& c : cases) {
    const Layout& l = layouts[c.layout];
    // Each layout's index is built once, seeded by its position, and reused by later cases.
    if (!indexes[c.layout]) {
      const double missing = l.layout == ColumnLayout::Dense ? 0.0 : 0.1;
      indexes[c.layout] = make_index(cells_of(kRows, l.bins, missing, c.layout), l.bins, l.width, l.layout);
    }
    const GHistIndex& index = *indexes[c.layout];
    const auto grads = make_grads(c.grads, kRows);
    std::vector<std::uint32_t> rows;
    switch (c.rows) {
      case All: rows = all_rows(kRows); break;
      case Half: rows = random_rows(kRows, 0.5, 9); break;
      case First8191: rows = all_rows(8191); break;
      case First8192: rows = all_rows(8192, 100); break;
    }
    const auto backend = WgpuHistBackend::create(index);
    // The same node is built on pools of 1 and 4 threads; each run expects exactly one more node
    // on its side.
    for (std::size_t threads : {1u, 4u}) {
      testing::pool_of(threads)->install([&] {
        const HistStats before = backend->stats();
        // The GPU output starts at -1 so a bin the build leaves unwritten shows up as a
        // difference.
        std::vector<GradStats> gpu(index.total_bins(), GradStats{-1.0, -1.0});
        std::vector<GradStats> cpu(index.total_bins());
        backend->prepare(index, grads);
        backend->build(index, rows, grads, gpu);
        tree::histogram::CpuBackend().build(index, rows, grads, cpu);
        EXPECT_TRUE(same_bits(gpu, cpu)) << "layout " << c.layout << " grads " << int(c.grads) << " rows " << c.rows;
        const HistStats after = backend->stats();
        EXPECT_EQ(after.gpu_nodes - before.gpu_nodes, c.gpu ? 1u : 0u);
        EXPECT_EQ(after.cpu_nodes - before.cpu_nodes, c.gpu ? 0u : 1u);
      });
    }
  }
}

// The 32-bit split counters at their bound: values of 1 next to 2^-36 give M = 2^36, so a
// slice may take 2047 rows; 131008 node rows make 64 slices of 2047, 131072 rows need 2048.
TEST(GpuHist, RowBoundDecidesTheSide) {
  TERVANE_REQUIRE_GPU(ctx);
  constexpr std::uint64_t kRows = 131072;
  // One feature, every row in bin 0 except every 97th row, which gets bin 1, 2 or 3.
  LocalBins cells(kRows, std::vector<std::optional<std::uint32_t>>(1, 0u));
  for (std::uint64_t r = 0; r < kRows; r += 97) cells[r][0] = 1 + r % 3;
  const auto index = make_index(cells, {4}, BinWidth::U16, ColumnLayout::Dense);
  std::vector<GradPair> grads(kRows, GradPair{1.0f, 1.0f});
  // Row 0's gradient is 2^-36; rows 5, 1006, 2007 and on are -1, the rest 1.
  grads[0].grad = std::ldexp(1.0f, -36);
  for (std::uint64_t r = 5; r < kRows; r += 1001) grads[r].grad = -1.0f;
  const auto backend = WgpuHistBackend::create(index);
  backend->prepare(index, grads);
  // 131008 = 64 × 2047 rows stays on the GPU; 131072 = 64 × 2048 goes to the CPU; both must match
  // it.
  for (const auto& [n, gpu_side] : {std::pair{131008u, true}, std::pair{131072u, false}}) {
    const auto rows = all_rows(n);
    std::vector<GradStats> gpu(index.total_bins()), cpu(index.total_bins());
    const HistStats before = backend->stats();
    backend->build(index, rows, grads, gpu);
    tree::histogram::CpuBackend().build(index, rows, grads, cpu);
    EXPECT_TRUE(same_bits(gpu, cpu)) << n;
    EXPECT_EQ(backend->stats().gpu_nodes - before.gpu_nodes, gpu_side ? 1u : 0u) << n;
  }
}

TEST(GpuHist, StagingAndNodeChecks) {
  TERVANE_REQUIRE_GPU(ctx);
  constexpr std::uint64_t kRows = 10000;
  const std::vector<std::uint32_t> bins = {8, 40, 3};
  const auto index = make_index(random_bins(kRows, bins, 0.0, 1), bins, BinWidth::U16, ColumnLayout::Dense);
  const auto rows = all_rows(kRows);
  const auto backend = WgpuHistBackend::create(index);
  // check builds one node on both backends, compares the bytes and asserts whether the GPU counter
  // grew by one.
  const auto check = [&](std::span<const GradPair> grads, std::span<const std::uint32_t> node, bool gpu_side) {
    std::vector<GradStats> gpu(index.total_bins()), cpu(index.total_bins());
    const HistStats before = backend->stats();
    backend->build(index, node, grads, gpu);
    tree::histogram::CpuBackend().build(index, node, grads, cpu);
    EXPECT_TRUE(same_bits(gpu, cpu));
    EXPECT_EQ(backend->stats().gpu_nodes - before.gpu_nodes, gpu_side ? 1u : 0u);
  };
  auto grads = random_grads(kRows, 4);
  // One pair short: nothing staged; the build stages its own array lazily.
  backend->prepare(index, std::span<const GradPair>(grads).first(kRows - 1));
  // The build still runs on the GPU after the short prepare.
  check(grads, rows, true);
  // New values at the same address: prepare restages them.
  for (auto& p : grads) p.grad *= 2.0f;
  backend->prepare(index, grads);
  check(grads, rows, true);
  // Another array, never prepared, and back.
  const auto other = random_grads(kRows, 5);
  // An array that was never prepared also builds on the GPU, and switching back does too.
  check(other, rows, true);
  check(grads, rows, true);
  // A gradient array of another length, a foreign index: built on the CPU.
  const std::vector<GradPair> longer(kRows + 1, GradPair{1.0f, 1.0f});
  // kRows + 1 pairs do not match the index's rows, so the CPU builds this node.
  check(longer, rows, false);
  const auto foreign = make_index(random_bins(kRows, {8, 40}, 0.0, 1), {8, 40}, BinWidth::U16, ColumnLayout::Dense);
  std::vector<GradStats> hist(foreign.total_bins()), want(foreign.total_bins());
  // From here the counters take the foreign index and the two failing builds below.
  const HistStats before = backend->stats();
  // An index other than the one given to create; the CPU builds it.
  backend->build(foreign, rows, grads, hist);
  tree::histogram::CpuBackend().build(foreign, rows, grads, want);
  EXPECT_TRUE(same_bits(hist, want));
  // A row id past the dataset and a histogram of the wrong size go to the CPU, whose
  // invariants report them.
  std::vector<std::uint32_t> bad = rows;
  // kRows is one past the last row id.
  bad.back() = kRows;
  std::vector<GradStats> right(index.total_bins()), wrong(index.total_bins() + 1);
  EXPECT_THROW(backend->build(index, bad, grads, right), Panic);
  EXPECT_THROW(backend->build(index, rows, grads, wrong), Panic);
  EXPECT_EQ(backend->stats().gpu_nodes, before.gpu_nodes);
  // Three CPU nodes: the foreign index, the bad row id and the wrong size; no GPU node.
  EXPECT_EQ(backend->stats().cpu_nodes, before.cpu_nodes + 3);
}

// Run in its own process by DeviceErrorProcess: the device error sticks to the process's
// context, and from then on every node is built on the CPU, with the same histogram.
TEST(GpuHistProcess, DISABLED_DeviceError) {
  TERVANE_REQUIRE_GPU(ctx);
  constexpr std::uint64_t kRows = 9000;
  const std::vector<std::uint32_t> bins = {8, 40};
  const auto index = make_index(random_bins(kRows, bins, 0.0, 1), bins, BinWidth::U16, ColumnLayout::Dense);
  const auto rows = all_rows(kRows);
  const auto grads = random_grads(kRows, 6);
  const auto backend = WgpuHistBackend::create(index);
  backend->prepare(index, grads);
  std::vector<GradStats> first(index.total_bins()), second(index.total_bins());
  // The first build runs on the GPU.
  backend->build(index, rows, grads, first);
  // The reported error sticks to this process's context.
  ctx.report_uncaptured("Device lost");
  // Both later builds fall back to the CPU and must still equal the first.
  for (int i = 0; i < 2; ++i) backend->build(index, rows, grads, second);
  EXPECT_TRUE(same_bits(first, second));
  EXPECT_EQ(backend->stats().gpu_nodes, 1u);
  EXPECT_EQ(backend->stats().cpu_nodes, 2u);
  // Exits with kPassed only if no expectation failed.
  _exit(::testing::Test::HasFailure() ? 1 : gpu_testing::kPassed);
}

TEST(GpuHist, DeviceErrorProcess) {
  TERVANE_REQUIRE_GPU(ctx);
  // The child runs alone, so the sticky error never reaches the shared context later tests in this
  // process use.
  EXPECT_EQ(gpu_testing::run_test_process("GpuHistProcess.DISABLED_DeviceError", {}), gpu_testing::kPassed);
}

// Two trees grown at once on a 2-thread pool, each restaging its own gradients for every
// tree: builds meet the other tree's staging (and the pool runs one side's builds inside
// the other's staging passes) but every histogram equals the CPU's.
TEST(GpuHist, ConcurrentBuildsAndRestaging) {
  TERVANE_REQUIRE_GPU(ctx);
  constexpr std::uint64_t kRows = 30000;
  const std::vector<std::uint32_t> bins = {16, 300, 5};
  const auto index = make_index(cells_of(kRows, bins, 0.1, 8), bins, BinWidth::U16, ColumnLayout::Sparse);
  const auto backend = WgpuHistBackend::create(index);
  const auto all = all_rows(kRows);
  const auto half = random_rows(kRows, 0.5, 2);
  // grow runs four trees of three nodes, restaging changed gradients before each tree, and counts
  // nodes whose GPU histogram differs from the CPU's.
  const auto grow = [&](std::uint64_t seed) {
    auto grads = random_grads(kRows, seed);
    int failures = 0;
    for (int tree = 0; tree < 4; ++tree) {
      // Negating and scaling changes every gradient each tree, so a build reading stale staged
      // values would not match the CPU.
      for (auto& p : grads) p.grad = -p.grad * 1.5f;
      backend->prepare(index, grads);
      for (const auto* node : {&all, &half, &all}) {
        std::vector<GradStats> gpu(index.total_bins()), cpu(index.total_bins());
        backend->build(index, *node, grads, gpu);
        tree::histogram::CpuBackend().build(index, *node, grads, cpu);
        failures += same_bits(gpu, cpu) ? 0 : 1;
      }
    }
    return failures;
  };
  // join runs both growers on the 2-thread pool and returns both failure counts.
  const auto [a, b] = testing::pool_of(2)->install([&] { return parallel::join([&] { return grow(1); }, [&] { return grow(2); }); });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  const HistStats s = backend->stats();
  // 2 growers × 4 trees × 3 nodes = 24, split between the sides.
  EXPECT_EQ(s.gpu_nodes + s.cpu_nodes, 24u);
  // CPU builds are allowed here, but at least one node must reach the GPU.
  EXPECT_GT(s.gpu_nodes, 0u);
}

}  // namespace
}  // namespace tervane::backend
