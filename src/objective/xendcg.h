#pragma once
// The listwise ranking objective rank:xendcg: per query, the cross entropy between the
// softmax of the scores and targets 2^label - u drawn afresh every round, u uniform from
// a stream keyed by (seed, round, query index), so any thread count repeats a run.
#include <cstdint>

#include "objective/loss.h"

namespace tervane::objective {

class Xendcg final : public Loss {
 public:
  explicit Xendcg(std::uint64_t seed) : seed_(seed) {}

  std::string name() const override { return "rank:xendcg"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override {
    query_gradients(preds, labels, weights, nullptr, out, 0);
  }
  void gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                        Weights weights, const data::GroupInfo* groups,
                        std::span<GradPair> out) const override {
    query_gradients(preds, labels, weights, groups, out, 0);
  }
  void gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                     std::span<GradPair> out) const override {
    gradient_info_at(preds, info, out, 0);
  }
  void gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                        std::span<GradPair> out, std::uint64_t round) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

  // Every query's cells at the given boosting round; every cell of `out` is written.
  void query_gradients(std::span<const float> preds, std::span<const float> labels,
                       Weights weights, const data::GroupInfo* groups, std::span<GradPair> out,
                       std::uint64_t round) const;

  std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_;
};

}  // namespace tervane::objective
