#pragma once
// The LambdaMART objectives rank:pairwise, rank:ndcg and rank:map. Within each query
// every pair of rows with different labels among the top k of the score order (against
// every lower row) pushes the better row up, weighted by how much swapping the two
// changes the query's measure. Query weights are the first rows' weights, scaled to
// mean 1 over the queries.
#include <cstdint>

#include "objective/loss.h"

namespace tervane::objective {

enum class LambdaKind : std::uint8_t {
  Pairwise = 0,  // rank:pairwise
  Ndcg = 1,      // rank:ndcg
  Map = 2,       // rank:map
};

class LambdaMart final : public Loss {
 public:
  // k: lambdarank_num_pair_per_sample (at least 1).
  LambdaMart(std::uint64_t k, LambdaKind kind) : k_(k), kind_(kind) {}

  std::string name() const override;
  std::uint64_t n_outputs() const override { return 1; }
  // The whole input as one query.
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override {
    gradient_grouped(preds, labels, weights, nullptr, out);
  }
  // One query per group (the whole input when the groups do not partition the
  // predictions); every cell of `out` is written.
  void gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                        Weights weights, const data::GroupInfo* groups,
                        std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                        std::span<GradPair> out, std::uint64_t /*round*/) const override {
    gradient_info(preds, info, out);
  }
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

  std::uint64_t k() const { return k_; }
  LambdaKind kind() const { return kind_; }

 private:
  std::uint64_t k_;
  LambdaKind kind_;
};

}  // namespace tervane::objective
