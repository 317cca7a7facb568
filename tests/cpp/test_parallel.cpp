/*
 * Tests a thread pool that spreads work by joins and by work stealing. The tests cover building a
 * pool and naming its workers, the default size taken from the environment, shutdown and thread
 * cleanup, and which pool a piece of code runs in. They also check the results of join,
 * parallel_for, parallel_reduce and parallel_map, how exceptions travel back to the caller, and
 * what a child process sees after fork. pool_of keeps one shared pool per size, so most tests
 * reuse the same workers. Barrier, meet and all_threads_meet check that all n workers can be busy
 * at the same moment. The /proc/self/task readers count the process's threads and name those that
 * match. fib_join and deep_chain build trees of nested joins whose results are known in advance.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "sanitizer_testing.h"

namespace tervane::parallel {
namespace {

using namespace std::chrono_literals;

// Keeps one pool per size in a 9-slot vector indexed by n, so n must be at most 8. The mutex makes
// the check and the build one step, so two callers cannot both build the same size. These pools
// are never freed, which lets later tests reuse the same workers.
std::shared_ptr<ThreadPool> pool_of(std::size_t n) {
  // Built once per size and kept, like the module's process pool.
  static std::mutex mutex;
  static std::vector<std::shared_ptr<ThreadPool>> pools(9);
  std::lock_guard<std::mutex> lock(mutex);
  if (!pools[n]) pools[n] = ThreadPool::build(n);
  return pools[n];
}

// Waits for `count` arrivals; false on timeout so a missing thread fails, not hangs.
class Barrier {
 public:
  explicit Barrier(std::size_t count) : count_(count) {}
  // Every arrival wakes all waiters so that each one checks the count again. wait_for with a
  // predicate returns that predicate's value. The call therefore returns true once `count` threads
  // have arrived, or false after 20 seconds if they have not.
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_;
  std::size_t arrived_ = 0;
};

// Spreads [lo, hi) over the pool with joins; each leaf waits at the barrier. A worker
// blocked there still lets thieves take the halves queued on its deque.
void meet(Barrier& barrier, std::atomic<bool>& ok, std::size_t lo, std::size_t hi) {
  // A range of one index is a leaf and makes one arrival, so meet(0, n) makes exactly n arrivals.
  // For example, meet(0, 4) splits into [0, 2) and [2, 4), and those split again into four leaves.
  if (hi - lo == 1) {
    if (!barrier.arrive_and_wait()) ok = false;
    return;
  }
  // The caller must pass lo < hi. Each half gets at least one index, and the leaves are reached
  // after about log2(hi - lo) levels of joins.
  const std::size_t mid = lo + (hi - lo) / 2;
  join([&] { meet(barrier, ok, lo, mid); }, [&] { meet(barrier, ok, mid, hi); });
}

// True when n jobs can all be in progress at once, i.e. all n threads take part.
bool all_threads_meet(ThreadPool& pool, std::size_t n) {
  // The barrier opens only when all n leaves are in progress together. If fewer than n threads
  // take part, the leaves wait until they time out, and ok becomes false.
  Barrier barrier(n);
  std::atomic<bool> ok{true};
  // install blocks until meet has finished on the pool, so ok is final when it is read.
  pool.install([&] { meet(barrier, ok, 0, n); });
  return ok;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Returns the child's exit code, or 128 plus the signal number if a signal killed it, following
  // the shell convention. Returns -1 if waitpid fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::size_t thread_count_of_process() {
  std::size_t n = 0;
  // Each thread of the process appears as one directory in /proc/self/task. The "." and ".."
  // entries are skipped.
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Threads of this process whose name starts with "tervane-w".
std::size_t named_workers() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The comm file holds the thread's name, and getline drops the trailing newline. rfind(prefix,
    // 0) == 0 tests for the prefix.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("tervane-w", 0) == 0) ++n;
  }
  closedir(dir);
  return n;
}

// Computes Fibonacci numbers by splitting into two joined calls at every level. Known results:
// fib(15) = 610, fib(18) = 2584, fib(20) = 6765, fib(25) = 75025.
std::uint64_t fib_join(std::uint64_t n) {
  if (n < 2) return n;
  auto [a, b] = join([&] { return fib_join(n - 1); }, [&] { return fib_join(n - 2); });
  return a + b;
}

// A chain of joins deeper than a worker's deque: the overflow must run inline.
std::size_t deep_chain(std::size_t depth) {
  if (depth == 0) return 0;
  // The right half always returns 1, so the result equals depth, while the left half nests one
  // more join for each level.
  auto [down, one] = join([&] { return deep_chain(depth - 1); }, [] { return std::size_t{1}; });
  return down + one;
}

// Carries the chunk index in its message and in a field, so the catch site can tell which failing
// chunk's exception arrived.
struct Marked : std::runtime_error {
  explicit Marked(std::size_t k) : std::runtime_error(std::to_string(k)), index(k) {}
  std::size_t index;
};

// ---- building -----------------------------------------------------------------------

TEST(ParallelPool, BuildRejectsAbsurdCounts) {
  // Every count here is above kMaxThreads. 1 << 40 and SIZE_MAX also check that very large
  // requests are rejected instead of being used.
  for (std::size_t n : {std::size_t{1} << 40, ThreadPool::kMaxThreads + 1, SIZE_MAX}) {
    try {
      ThreadPool::build(n);
      FAIL() << n;
    } catch (const PoolBuildError& e) {
      EXPECT_NE(std::string(e.what()).find("at most 4096"), std::string::npos) << e.what();
    }
  }
}

TEST(ParallelPool, DefaultCountFollowsEnvironment) {
  // hardware_concurrency may report 0, so the fallback is raised to at least 1.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const struct {
    const char* value;
    std::size_t expected;
  } cases[] = {{"3", 3}, {"12", 12}, {"0", cpus}, {"-2", cpus}, {"abc", cpus}, {"4x", cpus},
               {"", cpus}, {nullptr, cpus}};
  // Only a plain positive integer is taken as the count. Zero, negative numbers, text, trailing
  // characters, an empty string and an unset variable all fall back to the CPU count.
  for (const auto& c : cases) {
    if (c.value) setenv("TERVANE_NUM_THREADS", c.value, 1);
    else unsetenv("TERVANE_NUM_THREADS");
    EXPECT_EQ(ThreadPool::default_num_threads(), c.expected) << (c.value ? c.value : "unset");
  }
  // build() with no argument uses the default count, so a variable set to 3 gives 3 workers.
  setenv("TERVANE_NUM_THREADS", "3", 1);
  EXPECT_EQ(ThreadPool::build()->num_threads(), 3u);
  // The variable is removed so that it cannot affect pools built by later tests.
  unsetenv("TERVANE_NUM_THREADS");
}

TEST(ParallelPool, WorkersAreNamedWhenBuildReturns) {
  // Named by build() itself, not whenever each worker first gets to run.
  const std::size_t before = named_workers();
  // Counting the names immediately after build() returns shows that all three workers were already
  // named by then.
  auto pool = ThreadPool::build(3);
  EXPECT_EQ(named_workers(), before + 3);
}

TEST(ParallelPool, FailedBuildJoinsStartedThreads) {
  TERVANE_SKIP_UNDER_TSAN("ThreadSanitizer keeps a thread of its own in the child");
  TERVANE_SKIP_UNDER_ASAN("AddressSanitizer maps memory of its own for every new thread, which the "
                          "capped address space refuses, and a lock it held at the fork stays "
                          "locked in the child");
  // In a child with little address space left, some 8 MiB worker stacks cannot be
  // mapped: the build must fail with the thread start error and leave no thread behind.
  const pid_t pid = fork();
  // The child runs in a separate address space, so capping its memory leaves the test process
  // untouched.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The first field of statm is the process size in pages. The limit is that size plus 12 MiB,
    // which leaves room for about one 8 MiB stack, so a build of 64 workers must fail partway
    // through.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (12u << 20);
    const rlimit rl{limit, limit};
    // Each exit code from 10 to 14 marks a different failing step, and the parent expects 0.
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);
    try {
      ThreadPool::build(64);
      _exit(11);
    } catch (const PoolBuildError& e) {
      if (std::string(e.what()).find("cannot start worker thread") == std::string::npos) _exit(12);
    } catch (...) {
      _exit(13);
    }
    // After fork only the calling thread exists in the child, so a count of 1 means every worker
    // that did start was joined before the error was thrown.
    _exit(thread_count_of_process() == 1 ? 0 : 14);
  }
  EXPECT_EQ(wait_child(pid), 0);
}

// The process's thread count once it has come back to `expected`, or what it still is after a
// second. A joined thread has finished running, but the kernel may list it a moment longer.
std::size_t settled_thread_count(std::size_t expected) {
  using namespace std::chrono_literals;
  // Checks every millisecond, up to 1000 times, and returns early once the count equals expected.
  std::size_t n = thread_count_of_process();
  for (int tries = 0; n != expected && tries < 1000; ++tries) {
    std::this_thread::sleep_for(1ms);
    n = thread_count_of_process();
  }
  return n;
}

TEST(ParallelPool, ShortLivedPoolsAndShutdown) {
  // ThreadSanitizer starts a thread of its own with the process's first new thread: the
  // baseline is the count beside a first pool, less that pool's workers.
  std::size_t threads = 0;
  {
    const auto first = ThreadPool::build(4);
    // The count is taken while the first pool is alive, so a sanitizer's own thread, if there is
    // one, is part of the baseline.
    threads = thread_count_of_process() - first->num_threads();
  }
  for (int round = 0; round < 20; ++round) {
    // Dropping a pool waits for its workers to exit.
    ASSERT_EQ(settled_thread_count(threads), threads) << round;
    auto pool = ThreadPool::build(4);
    std::atomic<std::size_t> sum{0};
    pool->install([&] {
      // 1000 indices in chunks of 10 give 100 chunks. The sizes add up to 1000 only if every chunk
      // runs exactly once.
      parallel_for(0, 1000, 10, [&](std::size_t lo, std::size_t hi) { sum += hi - lo; });
    });
    EXPECT_EQ(sum.load(), 1000u);
  }
  auto pool = ThreadPool::build(2);
  pool->shutdown();
  // Once shutdown has run, install throws Panic instead of queuing the work.
  EXPECT_THROW(pool->install([] { return 1; }), Panic);
  pool.reset();
  // Destroying the shut-down pool must also bring the thread count back to the baseline.
  EXPECT_EQ(settled_thread_count(threads), threads);
}

TEST(ParallelPool, ParkedWorkersWakeForNewWork) {
  // Idle workers park after a short spin; new work must wake every one of them, whether
  // it comes from outside or from a worker of another pool.
  auto pool = ThreadPool::build(4);
  for (int round = 0; round < 3; ++round) {
    // The 5 ms sleep gives idle workers time to pass their spin and park, so all_threads_meet has
    // to wake them.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(all_threads_meet(*pool, 4));
  }
  std::this_thread::sleep_for(5ms);
  // The work is submitted to the 4-thread pool by a worker of the 2-thread pool, not by an outside
  // thread.
  EXPECT_TRUE(pool_of(2)->install([&] { return all_threads_meet(*pool, 4); }));
}

// ---- where code runs --------------------------------------------------------------

TEST(ParallelPool, CurrentPoolInsideInstall) {
  auto a = pool_of(2);
  auto b = pool_of(5);
  // On a thread outside every pool there is no current pool, and the reported thread count is 1.
  EXPECT_EQ(current_pool(), nullptr);
  EXPECT_EQ(current_num_threads(), 1u);
  EXPECT_FALSE(a->is_worker_thread());

  struct Seen {
    std::size_t in_a, in_b, back_in_a;
    ThreadPool *pool_a, *pool_b;
    bool a_worker, b_worker_from_a;
  };
  const Seen seen = a->install([&] {
    Seen s{};
    s.in_a = current_num_threads();
    s.pool_a = current_pool();
    s.a_worker = a->is_worker_thread();
    // A worker of a is not a worker of b.
    s.b_worker_from_a = b->is_worker_thread();
    s.in_b = b->install([&] {
      s.pool_b = current_pool();
      // A worker of b that installs back into a sees a's thread count, 2.
      s.back_in_a = a->install([] { return current_num_threads(); });
      return current_num_threads();
    });
    return s;
  });
  EXPECT_EQ(seen.in_a, 2u);
  EXPECT_EQ(seen.in_b, 5u);
  EXPECT_EQ(seen.back_in_a, 2u);
  EXPECT_EQ(seen.pool_a, a.get());
  EXPECT_EQ(seen.pool_b, b.get());
  EXPECT_TRUE(seen.a_worker);
  EXPECT_FALSE(seen.b_worker_from_a);
  // After install returns, the calling thread is once again outside every pool.
  EXPECT_EQ(current_pool(), nullptr);
}

TEST(ParallelPool, InstallAcrossPoolsRunsParallelWork) {
  // A worker of A waits for B while B's loop calls back into A.
  auto a = pool_of(3);
  auto b = pool_of(4);
  // Expected total: 0 + 1 + ... + 999 = 499500, plus fib(15) = 610.
  const std::uint64_t total = a->install([&] {
    auto [left, right] = join(
        [&] {
          return b->install([&] {
            return parallel_reduce(
                0, 1000, 7, std::uint64_t{0},
                [&](std::size_t lo, std::size_t hi) {
                  // The reduce has ceil(1000 / 7) = 143 chunks, and each one enters a again while
                  // a worker of a is blocked waiting for b. Both pools must keep running work for
                  // this to finish.
                  return a->install([&] {
                    std::uint64_t s = 0;
                    for (std::size_t i = lo; i < hi; ++i) s += i;
                    return s;
                  });
                },
                [](std::uint64_t x, std::uint64_t y) { return x + y; });
          });
        },
        [] { return fib_join(15); });
    return left + right;
  });
  EXPECT_EQ(total, 999u * 1000 / 2 + 610);
}

// ---- algorithms ---------------------------------------------------------------------

TEST(ParallelJoin, NestedAndDeepJoins) {
  EXPECT_EQ(fib_join(20), 6765u);  // outside any pool: serial
  for (std::size_t n : {1, 2, 8}) {
    auto pool = pool_of(n);
    EXPECT_EQ(pool->install([] { return fib_join(25); }), 75025u) << n;
    // Checked on a single-thread pool as well, where every join half is run by the same worker.
    EXPECT_EQ(pool->install([] { return deep_chain(3000); }), 3000u) << n;
  }
}

TEST(ParallelJoin, ResultShapes) {
  auto pool = pool_of(8);
  pool->install([] {
    int x = 0, y = 0;
    // Halves that return nothing are allowed, and both must have run by the time join returns.
    join([&] { x = 1; }, [&] { y = 2; });
    EXPECT_EQ(x + y, 3);
    auto [s, n] = join([] { return std::string("left"); }, [] { return 7; });
    EXPECT_EQ(s, "left");
    EXPECT_EQ(n, 7);
    // A left half with no result still fills a slot in the returned pair.
    auto [v, m] = join([] {}, [] { return 1.5; });
    EXPECT_EQ(m, 1.5);
    (void)v;
    // Halves that return references give back references to the same objects, which is checked by
    // comparing addresses.
    auto [r1, r2] = join([&]() -> int& { return x; }, [&]() -> int& { return y; });
    EXPECT_EQ(&r1, &x);
    EXPECT_EQ(&r2, &y);
  });
}

TEST(ParallelFor, EveryFixedChunkOnce) {
  const struct {
    std::size_t begin, end, chunk;
  } cases[] = {{0, 0, 4},     {5, 5, 1},      {9, 3, 2},      {0, 1, 7},     {3, 1000, 7},
               {0, 10000, 1}, {10, 74, 64},   {0, 64, 64},    {100, 165, 64}, {0, 100000, 1000}};
  for (std::size_t threads : {0, 1, 2, 8}) {
    for (const auto& c : cases) {
      // Empty ranges and reversed ranges, such as [9, 3), give a span of 0 and so no chunks.
      const std::size_t span = c.end > c.begin ? c.end - c.begin : 0;
      // Chunk count by rounding up: [3, 1000) by 7 gives 143 chunks; [10, 74) by 64 gives 1; [100,
      // 165) by 64 gives 2, the last one being [164, 165).
      const std::size_t n_chunks = (span + c.chunk - 1) / c.chunk;
      std::vector<std::atomic<int>> hits(span);
      std::vector<std::atomic<int>> chunk_hits(n_chunks);
      std::atomic<bool> bounds_ok{true};
      auto run = [&] {
        parallel_for(c.begin, c.end, c.chunk, [&](std::size_t lo, std::size_t hi) {
          // Works out the chunk index from lo. The check requires chunks to line up on begin and
          // the last one to be cut off at end.
          const std::size_t k = (lo - c.begin) / c.chunk;
          if (lo != c.begin + k * c.chunk || hi != std::min(c.end, lo + c.chunk)) bounds_ok = false;
          ++chunk_hits[k];
          for (std::size_t i = lo; i < hi; ++i) ++hits[i - c.begin];
        });
      };
      // Zero threads means running outside any pool, which is the serial path.
      if (threads == 0) run();
      else pool_of(threads)->install(run);
      SCOPED_TRACE(testing::Message() << threads << " threads, [" << c.begin << ", " << c.end
                                      << ") by " << c.chunk);
      EXPECT_TRUE(bounds_ok);
      for (auto& h : chunk_hits) ASSERT_EQ(h.load(), 1);
      for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
  }
}

TEST(ParallelFor, AsManyChunksAsThreadsRunAtOnce) {
  // A loop with one chunk per thread must be able to have every chunk in progress at once:
  // a long chunk left queued behind a busy one doubles the loop's time.
  for (std::size_t threads : {2, 3, 5, 8}) {
    Barrier barrier(threads);
    std::atomic<bool> ok{true};
    pool_of(threads)->install([&] {
      // One element per chunk gives exactly `threads` chunks. The barrier only opens if all of
      // them are in progress at once.
      parallel_for(0, threads, 1, [&](std::size_t, std::size_t) {
        if (!barrier.arrive_and_wait()) ok = false;
      });
    });
    EXPECT_TRUE(ok) << threads << " threads";
  }
}

// Inside a SerialScope the algorithms run every chunk and both join halves on the calling
// worker, which stays its pool's worker; after it they spread again.
TEST(ParallelSerialScope, RunsNestedWorkOnTheCallingThread) {
  pool_of(4)->install([] {
    std::vector<std::thread::id> seen(64);
    const auto record = [&] {
      // 64 chunks of one index each. Every chunk records the id of the thread that ran it.
      parallel_for(0, seen.size(), 1, [&](std::size_t lo, std::size_t) {
        seen[lo] = std::this_thread::get_id();
      });
    };
    {
      const SerialScope serial;
      EXPECT_EQ(current_num_threads(), 1u);
      EXPECT_NE(current_pool(), nullptr);
      record();
      const auto [a, b] = join([] { return std::this_thread::get_id(); },
                               [] { return std::this_thread::get_id(); });
      EXPECT_EQ(a, std::this_thread::get_id());
      EXPECT_EQ(b, std::this_thread::get_id());
    }
    // seen was filled inside the scope, so every chunk must have run on this worker.
    for (const auto& id : seen) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(current_num_threads(), 4u);
  });
}

TEST(ParallelReduce, FloatSumsBitIdenticalForAnyThreadCount) {
  std::vector<float> values(100003);
  std::uint32_t state = 12345;
  for (float& v : values) {
    // A linear congruential generator gives the same values on every run. About a third of them
    // are scaled by 1e6, so the magnitudes vary widely and float sums depend on the order of
    // addition.
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(state)) * 1e-3f *
        ((state >> 7) % 3 == 0 ? 1e6f : 1.0f);
  }
  auto sum_float = [&](std::size_t lo, std::size_t hi) {
    float s = 0.0f;
    for (std::size_t i = lo; i < hi; ++i) s += values[i];
    return s;
  };
  auto sum_double = [&](std::size_t lo, std::size_t hi) {
    double s = 0.0;
    for (std::size_t i = lo; i < hi; ++i) s += static_cast<double>(values[i]) * values[i];
    return s;
  };
  auto run = [&] {
    return std::pair(
        parallel_reduce(0, values.size(), 97, 0.0f, sum_float, [](float a, float b) { return a + b; }),
        parallel_reduce(0, values.size(), 1024, 0.0, sum_double,
                        [](double a, double b) { return a + b; }));
  };
  // The definition: a left fold over the fixed chunks.
  float want_f = 0.0f;
  // 100003 values in chunks of 97 give 1031 chunks, the last holding 93 values. In chunks of 1024
  // they give 98 chunks, the last holding 675.
  for (std::size_t lo = 0; lo < values.size(); lo += 97)
    want_f = want_f + sum_float(lo, std::min(values.size(), lo + 97));
  double want_d = 0.0;
  for (std::size_t lo = 0; lo < values.size(); lo += 1024)
    want_d = want_d + sum_double(lo, std::min(values.size(), lo + 1024));

  for (std::size_t threads : {0, 1, 2, 8}) {
    const auto [f, d] = threads == 0 ? run() : pool_of(threads)->install(run);
    // memcmp compares bits, so results must be identical, not just equal in value.
    EXPECT_EQ(std::memcmp(&f, &want_f, sizeof f), 0) << threads;
    EXPECT_EQ(std::memcmp(&d, &want_d, sizeof d), 0) << threads;
  }
}

TEST(ParallelMap, ResultsInOrder) {
  struct NoDefault {
    explicit NoDefault(std::size_t v) : value(v) {}
    std::size_t value;
  };
  for (std::size_t threads : {0, 2, 8}) {
    auto run = [] {
      auto squares = parallel_map(5000, [](std::size_t i) { return i * i; });
      auto odd = parallel_map(5000, [](std::size_t i) { return i % 2 == 1; });
      // NoDefault has no default constructor, so parallel_map must build its results without
      // default-constructing them first.
      auto boxed = parallel_map(300, [](std::size_t i) { return NoDefault(i + 1); });
      // A count of zero gives an empty vector.
      auto none = parallel_map(0, [](std::size_t i) { return i; });
      bool ok = squares.size() == 5000 && odd.size() == 5000 && boxed.size() == 300 && none.empty();
      for (std::size_t i = 0; ok && i < 5000; ++i) ok = squares[i] == i * i && odd[i] == (i % 2 == 1);
      for (std::size_t i = 0; ok && i < 300; ++i) ok = boxed[i].value == i + 1;
      return ok;
    };
    EXPECT_TRUE(threads == 0 ? run() : pool_of(threads)->install(run)) << threads;
  }
}

// ---- failures ----------------------------------------------------------------------

TEST(ParallelExceptions, JoinRethrowsAfterBothHalves) {
  enum Throws { kNone, kA, kB, kBoth };
  const struct {
    Throws throws;
    const char* want;
  } cases[] = {{kA, "a"}, {kB, "b"}, {kBoth, "a"}};
  for (std::size_t threads : {0, 1, 8}) {
    for (const auto& c : cases) {
      std::atomic<bool> a_done{false}, b_done{false};
      auto run = [&] {
        try {
          join(
              [&] {
                // The two halves sleep for different times, so they finish at different moments.
                // The " early" suffix records an exception that reached the caller before both
                // halves had set their done flag.
                std::this_thread::sleep_for(1ms);
                a_done = true;
                if (c.throws == kA || c.throws == kBoth) throw std::runtime_error("a");
              },
              [&] {
                std::this_thread::sleep_for(2ms);
                b_done = true;
                if (c.throws == kB || c.throws == kBoth) throw std::runtime_error("b");
              });
        } catch (const std::runtime_error& e) {
          return std::string(e.what()) + (a_done && b_done ? "" : " early");
        }
        return std::string("none");
      };
      // When both halves throw, the expected message is "a", so the left half's exception is the
      // one rethrown.
      EXPECT_EQ(threads == 0 ? run() : pool_of(threads)->install(run), c.want) << threads;
    }
  }
}

TEST(ParallelExceptions, LowestFailingChunkWins) {
  for (std::size_t threads : {0, 1, 2, 8}) {
    auto run = [] {
      try {
        parallel_for(0, 1000, 1, [](std::size_t lo, std::size_t) {
          // Three chunks throw. The exception of the lowest one, 37, must reach the caller
          // whatever order the chunks ran in.
          if (lo == 901 || lo == 500 || lo == 37) throw Marked(lo);
        });
      } catch (const Marked& e) {
        return e.index;
      }
      return std::size_t{0};
    };
    EXPECT_EQ(threads == 0 ? run() : pool_of(threads)->install(run), 37u) << threads;
    auto map_run = [] {
      try {
        parallel_map(300, [](std::size_t i) -> int {
          // Indices 99, 199 and 299 throw, and 99 is expected.
          if (i % 100 == 99) throw Marked(i);
          return 0;
        });
      } catch (const Marked& e) {
        return e.index;
      }
      return std::size_t{0};
    };
    EXPECT_EQ(threads == 0 ? map_run() : pool_of(threads)->install(map_run), 99u) << threads;
  }
}

TEST(ParallelExceptions, InstallCarriesExceptionTypes) {
  auto outer = pool_of(2);
  auto inner = pool_of(3);
  // From outside the pool, and from a worker of another pool.
  EXPECT_THROW(inner->install([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(inner->install([] { panic("broken"); }), Panic);
  // A user-defined exception keeps its type as it passes back through two nested installs.
  EXPECT_THROW(outer->install([&] { inner->install([] { throw Marked(4); }); }), Marked);
  EXPECT_THROW(outer->install([&] {
                 inner->install([] { parallel_for(0, 64, 1, [](std::size_t, std::size_t) {
                                       throw std::bad_alloc();
                                     }); });
               }),
               std::bad_alloc);
  EXPECT_EQ(inner->install([] { return 5; }), 5);  // the pool still works
}

// ---- fork --------------------------------------------------------------------------

// What a forked child checks, as an exit code: 0 when all is well.
int child_checks(ThreadPool& inherited) {
  // In the child, the thread that called fork belongs to no pool.
  if (current_pool() != nullptr || current_num_threads() != 1) return 20;
  if (inherited.is_worker_thread()) return 21;
  try {
    // The inherited pool's workers do not exist in the child, so install on it must panic instead
    // of waiting forever.
    inherited.install([] {});
    return 22;
  } catch (const Panic&) {
  }
  auto fresh = ThreadPool::build(4);
  if (!all_threads_meet(*fresh, 4)) return 23;
  // fib(18) = 2584.
  if (fresh->install([] { return fib_join(18); }) != 2584) return 24;
  return 0;
}

TEST(ParallelFork, ChildOfMainThreadBuildsItsOwnPool) {
  TERVANE_SKIP_UNDER_TSAN("ThreadSanitizer ends a child that starts threads after a multi-threaded fork");
  auto pool = pool_of(4);
  ASSERT_TRUE(all_threads_meet(*pool, 4));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code and uses _exit, which skips the test framework's
  // shutdown.
  if (pid == 0) _exit(child_checks(*pool));
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(all_threads_meet(*pool, 4));  // the parent's pool is untouched
}

TEST(ParallelFork, ChildOfWorkerTaskBuildsItsOwnPool) {
  TERVANE_SKIP_UNDER_TSAN("ThreadSanitizer ends a child that starts threads after a multi-threaded fork");
  TERVANE_SKIP_UNDER_ASAN("AddressSanitizer's allocator lock, held by a busy worker at the fork, "
                          "stays locked in the child");
  auto pool = pool_of(4);
  // The fork happens inside the left half of a join on a worker, while fib_join(20) in the right
  // half keeps the other workers busy.
  const pid_t pid = pool->install([&] {
    // Keep the other workers busy around the fork.
    auto [child, ignored] = join([&] {
      const pid_t p = fork();
      // child_checks must also find no current pool here, even though the process was forked from
      // a pool worker.
      if (p == 0) _exit(child_checks(*pool));
      return p;
    }, [] { return fib_join(20); });
    (void)ignored;
    return child;
  });
  ASSERT_GE(pid, 0);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(all_threads_meet(*pool, 4));
}

}  // namespace
}  // namespace tervane::parallel
