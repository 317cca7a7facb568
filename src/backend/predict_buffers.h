#pragma once
// The host side of one run of the forest kernel: the forest's four buffers, a set of
// per-call prediction buffers, one block of rows and the read-back of its margins. The
// addition-order probe (Context::probe_addition_order) runs through them once, when the
// context is made.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "backend/context.h"

namespace tervane::backend {

// What forest_predict reads, in binding order after the arguments.
struct ForestBuffers {
  Buffer nodes;         // four u32 per compact node
  Buffer categories;    // u32 category codes
  Buffer leaf_vectors;  // f32 values
  Buffer trees;         // one PTree per tree
};

struct PTree {
  std::uint32_t root = 0;
  std::uint32_t output = 0;  // margin column of a scalar tree
  std::uint32_t vector = 0;  // nonzero: leaves are vectors of k values
  std::uint32_t pad = 0;
};

struct PredictArgs {
  std::uint32_t n_rows = 0;
  std::uint32_t n_cols = 0;
  std::uint32_t k = 1;  // margins per row
  std::uint32_t tree_begin = 0;
  std::uint32_t tree_end = 0;  // exclusive
  std::uint32_t soft = 0;      // nonzero: every addition in integer arithmetic
  std::uint32_t pad0 = 0;
  std::uint32_t pad1 = 0;
};

static_assert(sizeof(PTree) == 16 && sizeof(PredictArgs) == 32);

struct BlockShape {
  std::uint64_t rows_per_block = 0;
  std::uint64_t columns = 0;
  std::uint64_t k = 1;         // margins per row
  std::uint64_t capacity = 0;  // rows of the whole batch
};

// One set of per-call buffers; used by one call at a time. The forest buffers it binds are
// only read, so several sets may run against one forest at once.
struct PredictBuffers {
  std::vector<float> host;  // rows_per_block x columns, zeroed
  Buffer rows;
  Buffer margins;
  Buffer readback;
  Buffer args;
  BindGroup group;
  Commands commands;
  BlockShape shape;

  // Throws the invalid-data error of a buffer past the adapter's limits, or a device failure
  // (callers run it inside `scoped`).
  static PredictBuffers create(const Context& ctx, const ForestBuffers& forest, const BlockShape& shape);

  // Runs args.n_rows rows (row-major, n_cols values each) from the given starting margins
  // (k per row) and copies the margins into the read-back buffer at row block_start.
  void run_block(const Context& ctx, const PredictArgs& args, std::span<const float> rows,
                 std::span<const float> margins, std::uint64_t block_start);

  // The first out.size() margins of the read-back buffer.
  void read_margins(const Context& ctx, std::span<float> out) const;
};

// Bytes of count items of `size` bytes, at least 16; the largest value on overflow, which
// every limit refuses.
std::uint64_t buffer_bytes(std::uint64_t count, std::uint64_t size);

}  // namespace tervane::backend
