/*
 * Sets up and drives the buffers of forest prediction, and a probe that checks whether the GPU
 * adds floats in the CPU's order. PredictBuffers::create sizes, checks and allocates the row,
 * margin, readback and argument buffers and binds them with the forest's buffers to ForestPredict;
 * run_block uploads one block and submits the kernel plus a copy of its margins into the readback
 * buffer at the block's offset; read_margins then reads the readback buffer. probe_addition_order
 * builds a forest of 18 trees, one per chain value, runs it over 64 zero rows, and compares each
 * lane bit for bit with the CPU's sequential sum.
 */
#include "backend/predict_buffers.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "panic.h"
#include "text/number_text.h"

namespace tervane::backend {
namespace {

// The probe's chain: 1, then 2^-24 sixteen times, then -1. Added in order every step is a
// tie that rounds back to 1, so the sum is 0; any grouping of the small values leaves a
// multiple of 2^-24.
constexpr std::size_t kChainLength = 18;
constexpr std::uint64_t kProbeLanes = 64;

struct AdditionChain {
  std::vector<float> values;
  std::vector<float> lanes;  // the CPU's sums
};

AdditionChain addition_chain() {
  AdditionChain chain;
  chain.values.push_back(1.0f);
  for (int i = 0; i < 16; ++i) chain.values.push_back(std::ldexp(1.0f, -24));
  chain.values.push_back(-1.0f);
  for (std::uint64_t lane = 0; lane < kProbeLanes; ++lane) {
    float sum = 0.0f;
    for (float v : chain.values) sum += v;
    chain.lanes.push_back(sum);
  }
  return chain;
}

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

// Gives the plain message of GPU and invalid-data errors, and what() for any other kind.
std::string finding_of(const TervaneError& e) {
  if (const auto* gpu = e.get_if<TervaneError::GpuBackend>()) return gpu->message;
  if (const auto* data = e.get_if<TervaneError::InvalidData>()) return data->message;
  return e.what();
}

}  // namespace

// An overflowing product saturates to the largest uint64, and small sizes round up to 16 bytes: 3
// values of 4 bytes give 16.
std::uint64_t buffer_bytes(std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(bytes, 16);
}

PredictBuffers PredictBuffers::create(const Context& ctx, const ForestBuffers& forest,
                                      const BlockShape& shape) {
  PredictBuffers set;
  set.shape = shape;
  const std::uint64_t row_bytes = buffer_bytes(shape.rows_per_block, buffer_bytes(shape.columns, 4));
  const std::uint64_t margin_bytes = buffer_bytes(shape.rows_per_block, buffer_bytes(shape.k, 4));
  const std::uint64_t readback_bytes = buffer_bytes(shape.capacity, buffer_bytes(shape.k, 4));
  // All limits are checked before any buffer is made, so an oversized shape fails without partial
  // allocation.
  ctx.check_storage("prediction rows", row_bytes);
  ctx.check_storage("prediction margins", margin_bytes);
  ctx.check_readback("prediction margins", readback_bytes);
  set.host.assign(shape.rows_per_block * shape.columns, 0.0f);
  set.rows = ctx.buffer("prediction rows", row_bytes, BufferKind::HostWrite);
  set.margins = ctx.buffer("prediction margins", margin_bytes, BufferKind::HostWrite);
  set.readback = ctx.buffer("prediction margins", readback_bytes, BufferKind::ReadBack);
  set.args = ctx.buffer("predict args", sizeof(PredictArgs), BufferKind::Args);
  // The order is the binding order of ForestPredict's seven bindings, with the uniform arguments
  // at binding 0.
  set.group = ctx.bind(Kernel::ForestPredict, {&set.args, &forest.nodes, &forest.categories,
                                               &forest.leaf_vectors, &forest.trees, &set.rows,
                                               &set.margins});
  set.commands = ctx.commands();
  return set;
}

void PredictBuffers::run_block(const Context& ctx, const PredictArgs& args, std::span<const float> rows,
                               std::span<const float> margins, std::uint64_t block_start) {
  const std::uint64_t n = args.n_rows;
  TERVANE_CHECK(n <= shape.rows_per_block && args.n_cols == shape.columns && args.k == shape.k &&
                    rows.size() == n * shape.columns && margins.size() == n * shape.k &&
                    block_start <= shape.capacity && n <= shape.capacity - block_start,
                "a prediction block must fit its buffers");
  ctx.write(this->rows, 0, bytes_of(rows));
  ctx.write(this->margins, 0, bytes_of(margins));
  ctx.write(this->args, 0, std::as_bytes(std::span<const PredictArgs>(&args, 1)));
  // The grid rounds n up to whole groups of kLinearThreads; the copy puts the block's margins at
  // their row position, so with k 3 and block_start 1000 they land at byte 12000 of readback.
  const Step steps[2] = {
      linear_grid(group, (n + kLinearThreads - 1) / kLinearThreads),
      Copy{&this->margins, &readback, block_start * shape.k * 4, n * shape.k * 4},
  };
  ctx.submit(commands, steps);
}

void PredictBuffers::read_margins(const Context& ctx, std::span<float> out) const {
  ctx.read_back(readback, std::as_writable_bytes(out));
}

std::string Context::probe_addition_order() const {
  const AdditionChain chain = addition_chain();
  // If the CPU's own sum is not 0 the chain does not separate the two orders, so the probe stops
  // before touching the GPU.
  for (float lane : chain.lanes) {
    if (lane != 0.0f) return "the CPU probe sum is not 0";
  }
  std::vector<float> gpu(kProbeLanes);
  // Any TervaneError from allocation or the run is returned as the finding rather than thrown.
  try {
    ForestBuffers forest;
    PredictBuffers set;
    scoped("allocating the addition chain", [&] {
      std::vector<std::uint32_t> nodes;
      std::vector<PTree> trees;
      for (std::uint32_t i = 0; i < kChainLength; ++i) {
        // A leaf points to itself; its value is in w.
        nodes.insert(nodes.end(), {0u, 0u, i, std::bit_cast<std::uint32_t>(chain.values[i])});
        trees.push_back(PTree{i, 0, 0, 0});
      }
      // No tree reads categories, so a zeroed 16-byte buffer fills that binding.
      const std::byte no_categories[16] = {};
      forest.nodes = storage_init("chain nodes", bytes_of(std::span<const std::uint32_t>(nodes)));
      forest.categories = storage_init("chain categories", no_categories);
      forest.leaf_vectors = storage_init("chain leaf vectors", bytes_of(std::span<const float>(chain.values)));
      forest.trees = storage_init("chain trees", bytes_of(std::span<const PTree>(trees)));
      set = PredictBuffers::create(*this, forest, BlockShape{kProbeLanes, 1, 1, kProbeLanes});
    });
    const std::vector<float> zeros(kProbeLanes, 0.0f);
    PredictArgs args;
    args.n_rows = kProbeLanes;
    args.n_cols = 1;
    args.k = 1;
    args.tree_begin = 0;
    args.tree_end = kChainLength;
    set.run_block(*this, args, zeros, zeros, 0);
    set.read_margins(*this, gpu);
  } catch (const TervaneError& e) {
    return finding_of(e);
  }
  // Bits are compared, so even -0 against 0 counts as a difference; an empty result means the
  // lanes agree.
  for (std::size_t i = 0; i < kProbeLanes; ++i) {
    if (std::bit_cast<std::uint32_t>(gpu[i]) != std::bit_cast<std::uint32_t>(chain.lanes[i])) {
      return fmt::format(
          "the adapter {} reassociates float additions (a probe summed to {} instead of {}); its "
          "predictions could differ from the CPU's",
          adapter_name_, text::format_f32(gpu[i]), text::format_f32(chain.lanes[i]));
    }
  }
  return {};
}

}  // namespace tervane::backend
