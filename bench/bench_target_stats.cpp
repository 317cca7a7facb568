// Ordered target statistics on 1,000,000 rows: five Zipf-distributed categorical columns of
// 100,000, 10,000, 1,000, 100 and 10 categories beside five numeric ones, a regression
// label. Fits (all five columns, or the 100,000-category column alone), the transform of
// new rows with 1% unseen categories, and the fitted table's JSON form.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "data/target_stats.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "rng.h"

namespace {

using tervane::bench::pool_of;
using tervane::data::DMatrix;
using tervane::data::OrderedTargetEncoderBuilder;

// Column c of the five categorical columns draws codes below kCategories[c].
constexpr std::uint64_t kRows = 1000000;
constexpr std::uint64_t kCols = 10;
constexpr std::uint64_t kCategories[] = {100000, 10000, 1000, 100, 10};

// Category k (0-based) with probability proportional to 1 / (k + 1)^1.1.
struct Zipf {
  // cdf[k] is the normalised cumulative weight of categories 0 to k; the last entry is 1 up to
  // rounding.
  std::vector<double> cdf;
  explicit Zipf(std::uint64_t n) : cdf(n) {
    double total = 0.0;
    // For example, n = 2 gives weights 1 and 2^−1.1 ≈ 0.467, so the cdf is 1 / 1.467 ≈ 0.682 and
    // then 1.
    for (std::uint64_t k = 0; k < n; ++k) cdf[k] = total += std::pow(static_cast<double>(k + 1), -1.1);
    for (double& c : cdf) c /= total;
  }
  std::uint64_t draw(tervane::Rng& rng) const {
    // upper_bound finds the first cdf entry above the uniform draw. The min clamps to n − 1 in
    // case rounding leaves the last entry below the draw.
    const auto it = std::upper_bound(cdf.begin(), cdf.end(), rng.next_f64());
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it - cdf.begin()), cdf.size() - 1);
  }
};

// Categorical columns 0-4, numeric 5-9. With `unseen`, that share of categorical cells holds
// a code beyond every fitted category.
DMatrix make_matrix(std::uint64_t seed, double unseen) {
  tervane::Rng rng(seed);
  std::vector<Zipf> zipf;
  for (std::uint64_t n : kCategories) zipf.emplace_back(n);
  std::vector<float> cells(kRows * kCols);
  std::vector<float> labels(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    float* row = cells.data() + r * kCols;
    double y = 0.0;
    for (std::uint64_t c = 0; c < 5; ++c) {
      // Unseen codes are kCategories[c] plus 0 to 999, above every code a Zipf draw can give (at
      // most kCategories[c] − 1). train passes unseen 0, so it never produces them.
      const std::uint64_t code = rng.next_f64() < unseen ? kCategories[c] + rng.below(1000)
                                                         : zipf[c].draw(rng);
      row[c] = static_cast<float>(code);
      // The label depends on each categorical code through sin(code % 97) and on each numeric
      // value, plus uniform noise.
      y += std::sin(static_cast<double>(code % 97));
    }
    for (std::uint64_t c = 5; c < kCols; ++c) {
      row[c] = static_cast<float>(rng.next_f64());
      y += row[c];
    }
    labels[r] = static_cast<float>(y + rng.next_f64());
  }
  // Type 1 marks columns 0–4 as categorical; 0 marks the numeric columns 5–9.
  const std::vector<std::uint8_t> types = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  return DMatrix::from_dense_vec(std::move(cells), kRows, kCols)
      .with_feature_types(types)
      .with_label_matrix(labels, 1);
}

const DMatrix& train() {
  // Built once on first call. Seeds 1 and 2 differ, so the rows from fresh() differ from the
  // training rows.
  static const DMatrix m = make_matrix(1, 0.0);
  return m;
}

const DMatrix& fresh() {
  static const DMatrix m = make_matrix(2, 0.01);
  return m;
}

tervane::data::OrderedTargetEncoder encoder(std::uint64_t permutations) {
  return OrderedTargetEncoderBuilder{std::nullopt, 1.0, permutations, 42,
                                     tervane::data::TargetKind::Regression}
      .build();
}

const std::vector<std::uint64_t> kAllColumns = {0, 1, 2, 3, 4};
const std::vector<std::uint64_t> kWidest = {0};

// Args: threads, permutations, whether all five columns (1) or the widest alone (0).
void BM_FitTransform(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto enc = encoder(static_cast<std::uint64_t>(state.range(1)));
  // range(2) selects all five categorical columns or only column 0, the one with 100,000
  // categories.
  const auto& columns = state.range(2) != 0 ? kAllColumns : kWidest;
  const DMatrix& m = train();
  for (auto _ : state) {
    auto fit = pool_of(threads).install([&] { return enc.fit_transform(m, columns); });
    benchmark::DoNotOptimize(fit);
  }
}
// Six cases: 8 and 1 threads at 4 and 1 permutations on all columns, plus 8 and 1 threads at 4
// permutations on the widest column alone.
BENCHMARK(BM_FitTransform)
    ->Args({8, 4, 1})
    ->Args({1, 4, 1})
    ->Args({8, 1, 1})
    ->Args({1, 1, 1})
    ->Args({8, 4, 0})
    ->Args({1, 4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Transform(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  // The fit runs once, before the timed loop, at 8 threads with 4 permutations; only the transform
  // of the fresh rows is timed.
  const auto fitted = pool_of(8).install([&] { return encoder(4).fit_transform(train(), kAllColumns); }).encoder;
  const DMatrix& m = fresh();
  for (auto _ : state) {
    auto out = pool_of(threads).install([&] { return fitted.transform(m); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Transform)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeDecode(benchmark::State& state) {
  const auto fitted = pool_of(8).install([&] { return encoder(1).fit_transform(train(), kAllColumns); }).encoder;
  // Serialised once, so every decode iteration parses the same text, and the byte rate uses its
  // length in both modes.
  const std::string text = fitted.to_json();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      std::string out = fitted.to_json();
      benchmark::DoNotOptimize(out);
    } else {
      auto back = tervane::data::FittedTargetEncoder::from_json(text);
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// decode 0 times serialisation to JSON; decode 1 times parsing it back.
BENCHMARK(BM_EncodeDecode)->ArgName("decode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
