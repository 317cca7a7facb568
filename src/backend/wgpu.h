#pragma once
// A trained model laid out on the GPU for batch prediction: the compact forest with the tree
// weights folded into its leaves, one PTree record per tree, and a pool of per-call buffer
// sets. Margins equal sequential single-precision addition in tree order, which the
// context's addition-order probe guards.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/context.h"
#include "backend/predict_buffers.h"
#include "model/model.h"
#include "model/predictions.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::backend {

// Blocks never pass this many rows.
inline constexpr std::uint64_t kMaxBlockRows = 262144;
// Buffer sets kept for reuse by one model.
inline constexpr std::size_t kMaxPooledSets = 8;

// The host copies the upload sends, tree weights folded in.
struct ForestLayout {
  std::vector<tree::CNode> nodes;
  std::vector<std::uint32_t> categories;
  std::vector<float> leaf_vectors;
  std::vector<PTree> trees;
};

class GpuModel {
 public:
  const model::BoostedModel& model() const noexcept { return *model_; }
  const Context& context() const noexcept { return *context_; }

  // Raw margins, rows x n_outputs. GPU failures are reported, never replaced by the CPU;
  // only shrinkage models are computed on the CPU.
  model::Predictions<float> predict_margin(const data::DMatrix& data, const model::Iterations& iterations) const;

  // A pooled set fitting the shape, or a new one.
  PredictBuffers checkout(const BlockShape& shape) const;
  // Back into the pool, or dropped when the pool is full.
  void checkin(PredictBuffers&& set) const;
  std::size_t pooled_sets() const;

  // The upload against a given context and probe finding; to_wgpu passes the process's.
  static GpuModel upload(const model::BoostedModel& model, const Context& ctx, std::string_view finding);

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<PredictBuffers> sets;
  };

  GpuModel() = default;

  std::shared_ptr<const model::BoostedModel> model_;
  const Context* context_ = nullptr;
  ForestBuffers forest_;
  std::unique_ptr<Pool> pool_;
};

// The forest as the kernel reads it; refuses gblinear models and linear leaves.
ForestLayout forest_layout(const model::BoostedModel& model);

}  // namespace tervane::backend
