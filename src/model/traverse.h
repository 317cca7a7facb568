#pragma once
// The parallel block traversal: the result buffer is cut into chunks of 256 rows, chunks
// run on the pool, and each worker keeps one RowBlock for all the chunks it takes. Every
// chunk gets its trees in increasing order, so results do not depend on the split.
#include <cstdint>
#include <span>
#include <vector>

#include "model/row_block.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::model {

inline constexpr std::uint64_t kBlockChunkRows = 256;

// step(block, chunk cells (rows x stride), rows in the chunk) for every chunk, with the
// chunk's rows loaded into the block; blocks of wide rows walk on `slots`.
template <class T, class Step>
void traverse_blocks(const data::Rows& rows, const tree::SlotForest* slots, std::span<T> out, std::uint64_t stride,
                     Step&& step) {
  TERVANE_CHECK(stride != 0, "chunk size must be non-zero");
  const std::uint64_t n_rows = rows.n_rows();
  TERVANE_CHECK(out.size() >= n_rows * stride, "result buffer shorter than the rows");
  const std::uint64_t n_chunks = (n_rows + kBlockChunkRows - 1) / kBlockChunkRows;
  std::vector<RowBlock> blocks(parallel::current_num_threads(), RowBlock(rows, slots));
  parallel::parallel_for(0, n_chunks, 1, [&](std::size_t lo, std::size_t hi) {
    RowBlock& block = blocks[parallel::current_worker_index()];
    for (std::size_t c = lo; c < hi; ++c) {
      const std::uint64_t first = c * kBlockChunkRows;
      const std::uint64_t n = std::min(kBlockChunkRows, n_rows - first);
      block.load(first, n);
      step(block, out.subspan(first * stride, n * stride), n);
    }
  });
}

}  // namespace tervane::model
