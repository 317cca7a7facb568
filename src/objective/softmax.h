#pragma once
// The multiclass objectives multi:softmax and multi:softprob: K margins per row, one
// class index per row as the label. Both names give probabilities from every transform;
// the class index of multi:softmax is the model's output transform's business.
#include <cstdint>

#include "objective/loss.h"

namespace tervane::objective {

class Softmax final : public Loss {
 public:
  Softmax(std::uint64_t num_class, bool probabilities)
      : num_class_(num_class), probabilities_(probabilities) {}

  std::string name() const override {
    return probabilities_ ? "multi:softprob" : "multi:softmax";
  }
  std::uint64_t n_outputs() const override { return num_class_; }
  // Rows = the label count; chunks of 8192 rows run in parallel above 16383 rows.
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Softmax of each piece of K values (a shorter last piece on its own), float32 sum.
  void pred_transform(std::span<float> values) const override;
  // Centred log class frequencies.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  // InvalidParameter on `num_class` when rows x classes cells do not fit in memory
  // arithmetic; InvalidData on "labels" for a label that is not a class index.
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::uint64_t num_class_;
  bool probabilities_;
};

}  // namespace tervane::objective
