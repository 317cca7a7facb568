/*
 * Checks transpose_dense, which turns a row-major rows × cols buffer into column-major order so
 * that out[c * rows + r] equals in[r * cols + c]. It covers float, uint16 and uint32 elements,
 * empty and odd shapes, and pools of 1 and 8 threads. Input shorter than rows × cols must raise
 * Panic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "data/transpose.h"
#include "panic.h"
#include "parallel/thread_pool.h"

namespace tervane::data {
namespace {

// Caches one pool per thread count in a static array of nine, so only counts 0 to 8 work. Each
// pool is built on first use and shared by later calls.
parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<parallel::ThreadPool> pools[9];
  if (!pools[threads]) pools[threads] = parallel::ThreadPool::build(threads);
  return *pools[threads];
}

template <class T>
void check_layout(std::uint64_t rows, std::uint64_t cols, std::size_t threads) {
  std::vector<T> in(rows * cols);
  // Values wrap at 65521, which fits uint16 and is exact in float, so all three types hold the
  // same numbers.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>(i % 65521);
  const auto out = pool(threads).install([&] { return transpose_dense<T>(in, rows, cols); });
  ASSERT_EQ(out.size(), rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c)
      ASSERT_EQ(out[c * rows + r], in[r * cols + c]) << r << " " << c;
}

TEST(TransposeDense, LayoutForEveryTypeShapeAndPath) {
  struct Shape {
    std::uint64_t rows, cols;
  };
  // 17 columns: chunks of 8, 8 and 1; 256 x 256 is the smallest parallel case, 255 x 257 the
  // largest serial one; tall matrices span several row blocks.
  for (const Shape& s : std::vector<Shape>{{3, 17}, {0, 5}, {5, 0}, {256, 256}, {255, 257}, {40000, 9}, {70000, 3}}) {
    for (std::size_t threads : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols << " on " << threads);
      check_layout<float>(s.rows, s.cols, threads);
      check_layout<std::uint16_t>(s.rows, s.cols, threads);
      check_layout<std::uint32_t>(s.rows, s.cols, threads);
    }
  }
}

TEST(TransposeDense, ShortInputIsAnInvariantFailure) {
  const std::vector<float> five(5);
  EXPECT_THROW(transpose_dense<float>(five, 2, 3), Panic);
}

}  // namespace
}  // namespace tervane::data
