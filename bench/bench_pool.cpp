// Thread pool overhead and scaling, beside oneTBB on the same loops and thread counts.
//
//   fork_join    binary join tree of 2^13 tiny leaves
//   for_tiny     10^4 chunks of one element each
//   scaling      1M elements x 32 multiply-adds (64 M float ops), chunks of 4096
//
// "warm": back-to-back iterations, workers still spinning. "cold": 5 ms pause between
// iterations (outside the timing), so workers have parked and must be woken.
// scaling/paired runs both pools in each iteration and reports their time ratio.
// Run: bench_pool --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare tervane/* with tbb/* of the same args.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"

#ifdef TERVANE_HAVE_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#endif

namespace {

using tervane::bench::pool_of;
using tervane::parallel::ThreadPool;

// With depth 13 the join tree has 2^13 = 8192 leaves and 8191 inner join calls per iteration.
constexpr int kTreeDepth = 13;
constexpr std::size_t kTinyChunks = 10000;
// 1,048,576 elements in chunks of 4096 make 256 chunks; each element takes 32 rounds of one
// multiply and one add, so 1,048,576 × 64 ≈ 67 M float ops per pass.
constexpr std::size_t kScaleItems = std::size_t{1} << 20;
constexpr std::size_t kScaleChunk = 4096;
constexpr int kScaleRounds = 32;

// Runs 16 steps of a 64-bit multiply-add recurrence. Unsigned arithmetic wraps modulo 2^64, so the
// overflow is defined. Each result feeds the tree's sum, so the leaf work has a use and is not
// dropped.
std::uint64_t leaf_work(std::uint64_t seed) {
  std::uint64_t x = seed;
  for (int i = 0; i < 16; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return x;
}

// The function-local static is built once, on first call, and both pools' scaling passes share it.
// Values cycle in steps of 0.001 from 0 up to 0.999; for example, index 1234 gives 234 × 1e-3 =
// 0.234.
std::vector<float>& scale_input() {
  static std::vector<float> v = [] {
    std::vector<float> out(kScaleItems);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 1000) * 1e-3f;
    return out;
  }();
  return v;
}

// Not inlined, so both pools run the very same machine code.
[[gnu::noinline]] void scale_kernel(const float* in, float* out, std::size_t lo, std::size_t hi) {
  // Processes the half-open range [lo, hi). The inner loop is a serial dependency chain on x, so
  // each element costs a fixed 32 dependent steps.
  for (std::size_t i = lo; i < hi; ++i) {
    float x = in[i];
    for (int k = 0; k < kScaleRounds; ++k) x = x * 0.999f + 0.5f;
    out[i] = x;
  }
}

// The sleep sits between PauseTiming and ResumeTiming, so the 5 ms is left out of the reported
// time. Warm mode returns at once and adds no gap.
void pause_if_cold(benchmark::State& state, bool cold) {
  if (!cold) return;
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state.ResumeTiming();
}

// ---- tervane ------------------------------------------------------------------------

std::uint64_t tree_tervane(int depth, std::uint64_t seed) {
  // Children get seeds 2s and 2s+1, as in heap numbering. From root seed 1, the leaves at depth 13
  // receive the distinct seeds 8192 to 16383.
  if (depth == 0) return leaf_work(seed);
  // a and b are written through the closures' references and read only after join returns.
  std::uint64_t a = 0, b = 0;
  tervane::parallel::join([&] { a = tree_tervane(depth - 1, seed * 2); },
                          [&] { b = tree_tervane(depth - 1, seed * 2 + 1); });
  return a + b;
}

void BM_ForkJoin_tervane(benchmark::State& state, bool cold) {
  // state.range(0) is the thread count passed through Arg in add.
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pause_if_cold(state, cold);
    // The tree sum goes to DoNotOptimize, so the whole tree's computation has an observable use.
    benchmark::DoNotOptimize(pool.install([] { return tree_tervane(kTreeDepth, 1); }));
  }
}

void BM_ForTiny_tervane(benchmark::State& state, bool cold) {
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  // Allocated outside the timed loop and updated in place every iteration. Each value moves toward
  // the fixed point 2 (1 → 1.5 → 1.75 …), so it stays finite however many iterations run.
  std::vector<float> data(kTinyChunks, 1.0f);
  for (auto _ : state) {
    pause_if_cold(state, cold);
    pool.install([&] {
      // The body writes only data[lo] and ignores hi, so it covers every element only while each
      // chunk holds exactly one element.
      tervane::parallel::parallel_for(0, kTinyChunks, 1, [&](std::size_t lo, std::size_t) {
        data[lo] = data[lo] * 0.5f + 1.0f;
      });
    });
    // Makes the stores into data count as observable, so the loop body is not removed.
    benchmark::ClobberMemory();
  }
}

// BM_Scaling_tervane and BM_Scaling_paired both call this, so both time the same pass.
void scaling_pass_tervane(ThreadPool& pool, std::vector<float>& out) {
  const std::vector<float>& in = scale_input();
  pool.install([&] {
    tervane::parallel::parallel_for(0, kScaleItems, kScaleChunk, [&](std::size_t lo, std::size_t hi) {
      scale_kernel(in.data(), out.data(), lo, hi);
    });
  });
  benchmark::ClobberMemory();
}

// out is allocated once; every pass overwrites all of it.
void BM_Scaling_tervane(benchmark::State& state) {
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  std::vector<float> out(kScaleItems);
  for (auto _ : state) scaling_pass_tervane(pool, out);
}

// ---- oneTBB -------------------------------------------------------------------------

#ifdef TERVANE_HAVE_TBB
tbb::task_arena& arena_of(int n) {
  // Keyed by thread count and kept for the life of the process. The unique_ptr keeps each arena at
  // a fixed address while the map grows.
  static std::map<int, std::unique_ptr<tbb::task_arena>> arenas;
  auto& arena = arenas[n];
  // On the first lookup for n, arenas[n] inserts an empty pointer, and the arena is created here.
  if (!arena) arena = std::make_unique<tbb::task_arena>(n);
  return *arena;
}

// Uses the same seeds and leaf work as tree_tervane, so both pools compute the same sum.
std::uint64_t tree_tbb(int depth, std::uint64_t seed) {
  if (depth == 0) return leaf_work(seed);
  std::uint64_t a = 0, b = 0;
  tbb::parallel_invoke([&] { a = tree_tbb(depth - 1, seed * 2); },
                       [&] { b = tree_tbb(depth - 1, seed * 2 + 1); });
  return a + b;
}

void BM_ForkJoin_tbb(benchmark::State& state, bool cold) {
  // A task_arena built with n limits concurrency to n threads; execute runs the functor inside it
  // and returns the functor's value.
  tbb::task_arena& arena = arena_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pause_if_cold(state, cold);
    // Same measurement as the tervane fork-join case: the result goes to DoNotOptimize, and cold
    // mode pauses before each iteration.
    benchmark::DoNotOptimize(arena.execute([] { return tree_tbb(kTreeDepth, 1); }));
  }
}

void BM_ForTiny_tbb(benchmark::State& state, bool cold) {
  tbb::task_arena& arena = arena_of(static_cast<int>(state.range(0)));
  std::vector<float> data(kTinyChunks, 1.0f);
  for (auto _ : state) {
    pause_if_cold(state, cold);
    arena.execute([&] {
      // The body loops over whatever range it receives, so it works for ranges of any size TBB
      // hands it.
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kTinyChunks, 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                            data[i] = data[i] * 0.5f + 1.0f;
                        });
    });
    benchmark::ClobberMemory();
  }
}

void scaling_pass_tbb(tbb::task_arena& arena, std::vector<float>& out) {
  const std::vector<float>& in = scale_input();
  arena.execute([&] {
    // Uses the same 4096-element grain and the same non-inlined kernel as the tervane pass.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kScaleItems, kScaleChunk),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        scale_kernel(in.data(), out.data(), r.begin(), r.end());
                      });
  });
  benchmark::ClobberMemory();
}

void BM_Scaling_tbb(benchmark::State& state) {
  tbb::task_arena& arena = arena_of(static_cast<int>(state.range(0)));
  std::vector<float> out(kScaleItems);
  for (auto _ : state) scaling_pass_tbb(arena, out);
}

// Both pools back to back in every iteration: their ratio is immune to the machine's
// speed drifting between separately run cases (a shared virtual machine drifts a lot).
void BM_Scaling_paired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Both pools get the same thread count, from range(0).
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  tbb::task_arena& arena = arena_of(static_cast<int>(state.range(0)));
  std::vector<float> out(kScaleItems);
  // Sums of per-pass wall time in microseconds, over all iterations.
  double tervane_us = 0, tbb_us = 0;
  for (auto _ : state) {
    // Three steady_clock stamps split each iteration into the two passes. The benchmark's own
    // reported time covers both together.
    const auto t0 = Clock::now();
    scaling_pass_tervane(pool, out);
    const auto t1 = Clock::now();
    scaling_pass_tbb(arena, out);
    const auto t2 = Clock::now();
    tervane_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    tbb_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  // kAvgIterations divides the sum by the iteration count, so the counter reports mean
  // microseconds per pass.
  state.counters["tervane_us"] = benchmark::Counter(tervane_us, benchmark::Counter::kAvgIterations);
  state.counters["tbb_us"] = benchmark::Counter(tbb_us, benchmark::Counter::kAvgIterations);
  // Both sums cover the same number of iterations, so the ratio of totals equals the ratio of
  // means. For example, 800 µs against 1000 µs gives 0.8; below 1 means tervane was faster.
  state.counters["tervane/tbb"] = tervane_us / tbb_us;
}
#endif

// Each tervane case is registered right before its oneTBB twin, so both see the same
// machine state.
template <class Fn>
void add(const std::string& name, int threads, Fn fn) {
  // Arg(threads) becomes state.range(0). UseRealTime reports wall time rather than the main
  // thread's CPU time, which matters because the work runs on worker threads.
  benchmark::RegisterBenchmark(name.c_str(), fn)
      ->Arg(threads)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

void register_all() {
  // Warm and cold are crossed with 4 and 8 threads, giving four configurations each of fork_join
  // and for_tiny per pool.
  for (int n : {4, 8}) {
    for (bool cold : {false, true}) {
      const std::string mode = cold ? "cold" : "warm";
      // The lambda captures cold by value, turning the two-argument function into the State-only
      // callable that RegisterBenchmark takes.
      add("fork_join/" + mode + "/tervane", n, [cold](benchmark::State& s) { BM_ForkJoin_tervane(s, cold); });
#ifdef TERVANE_HAVE_TBB
      add("fork_join/" + mode + "/tbb", n, [cold](benchmark::State& s) { BM_ForkJoin_tbb(s, cold); });
#endif
      add("for_tiny/" + mode + "/tervane", n, [cold](benchmark::State& s) { BM_ForTiny_tervane(s, cold); });
#ifdef TERVANE_HAVE_TBB
      add("for_tiny/" + mode + "/tbb", n, [cold](benchmark::State& s) { BM_ForTiny_tbb(s, cold); });
#endif
    }
  }
  // Scaling runs at 1, 2, 4 and 8 threads. The tbb and paired cases exist only when oneTBB is
  // available.
  for (int n : {1, 2, 4, 8}) {
    add("scaling/tervane", n, BM_Scaling_tervane);
#ifdef TERVANE_HAVE_TBB
    add("scaling/tbb", n, BM_Scaling_tbb);
    add("scaling/paired", n, BM_Scaling_paired);
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registers the cases before the run, so command-line filters such as --benchmark_filter apply
  // to them.
  register_all();
  benchmark::Initialize(&argc, argv);
  // Leftover arguments that the library did not recognise end the program with exit code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
