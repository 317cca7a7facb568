// Survival and distributional gradients on 1,000,000 rows at 1 and 8 threads: Cox (one
// sort, which runs on the pool, and two serial passes) and dist:negbinomial in fisher
// mode (a block walk of the count distribution per row).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "objective/loss.h"
#include "objective/objective.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"

namespace {

using tervane::bench::shared_pool;
using namespace tervane;

constexpr std::size_t kRows = 1'000'000;

// The negative binomial data has two margins per row, and out holds 2 x kRows pairs so it can
// serve both objectives.
struct Data {
  std::vector<float> cox_margins, cox_labels;
  std::vector<float> nb_margins, nb_labels;
  std::vector<GradPair> out;
};

const Data& data() {
  // The data is built once from seed 1 and shared by both objectives.
  static const Data d = [] {
    Data d;
    std::mt19937 gen(1);
    std::normal_distribution<float> margin(0.0f, 1.0f);
    std::exponential_distribution<float> time(0.1f);
    std::bernoulli_distribution event(0.7);
    std::poisson_distribution<int> count(8);
    std::uniform_real_distribution<float> log_mean(0.0f, 4.0f), log_size(-1.0f, 2.0f);
    d.cox_margins.resize(kRows);
    d.cox_labels.resize(kRows);
    d.nb_margins.resize(2 * kRows);
    d.nb_labels.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      d.cox_margins[i] = margin(gen);
      // Times on a 0.01 grid give tie blocks, as recorded survival data has.
      const float t = std::round(time(gen) * 100.0f) / 100.0f + 0.01f;
      // The sign of a label carries the event draw, which is positive with probability 0.7. The
      // added 0.01 keeps every time nonzero, so the sign survives. For example, a draw of 0.004
      // rounds to 0.00 and becomes 0.01.
      d.cox_labels[i] = event(gen) ? t : -t;
      // Each row's two margins are interleaved, log mean first and then log size.
      d.nb_margins[2 * i] = log_mean(gen);
      d.nb_margins[2 * i + 1] = log_size(gen);
      d.nb_labels[i] = static_cast<float>(count(gen));
    }
    d.out.resize(2 * kRows);
    return d;
  }();
  return d;
}

std::shared_ptr<const objective::Loss> loss_of(const char* name) {
  objective::ObjectiveParts parts;
  // Fisher mode is set for every name, including survival:cox.
  parts.dist_gradient = objective::DistGradient::Fisher;
  return objective::build_loss(*objective::Objective::from_parts(name, parts), {});
}

void run(benchmark::State& state, const char* name, const std::vector<float>& margins,
         const std::vector<float>& labels) {
  Data& d = const_cast<Data&>(data());
  const auto loss = loss_of(name);
  const auto p = shared_pool(static_cast<std::size_t>(state.range(0)));
  // The output view has one pair per margin. That is kRows pairs for Cox and 2 x kRows for the
  // negative binomial, which fills the whole buffer.
  const std::span<GradPair> out(d.out.data(), margins.size());
  for (auto _ : state) {
    p->install([&] { loss->gradient(margins, labels, std::nullopt, out); });
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  // Items count rows, not margins, so the two objectives report comparable per-row rates.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void cox(benchmark::State& state) {
  run(state, "survival:cox", data().cox_margins, data().cox_labels);
}

void negbinomial_fisher(benchmark::State& state) {
  run(state, "dist:negbinomial", data().nb_margins, data().nb_labels);
}

}  // namespace

// Each benchmark runs at 1 and 8 threads, measured in wall time.
BENCHMARK(cox)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(negbinomial_fisher)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
