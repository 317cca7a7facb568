#pragma once
// The per-query ranking metrics ndcg, map and pre (each with an optional `@k` cutoff):
// one value per query from the descending order of its predictions, averaged with the
// weight of each query's first row. A query whose first row weighs 0 is left out.
#include <cstdint>
#include <optional>
#include <string>

#include "metric/metric.h"

namespace tervane::metric {

// The shared frame: count checks, query ranges, per-query values (in parallel from 4096
// rows over two or more queries), folded in query order.
class RankingMetric : public StandardMetric {
 public:
  explicit RankingMetric(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  bool maximize() const override { return true; }
  bool supports_label_matrix() const override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override {
    return eval_grouped(preds, labels, weights, nullptr);
  }
  double eval_grouped(std::span<const float> preds, std::span<const float> labels,
                      Weights weights, const GroupInfo* groups) const override;
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override {
    return eval_info_by_rows(*this, preds, info);
  }

 protected:
  // The value of the query of rows [first, end); nullopt leaves it out.
  virtual std::optional<double> query_value(std::span<const float> preds,
                                            std::span<const float> labels,
                                            const Weights& weights, std::uint64_t first,
                                            std::uint64_t end) const = 0;
  // Whether the labels suit the metric (checked before any query).
  virtual bool labels_ok(std::span<const float> /*labels*/) const { return true; }
  // Whether query_value already carries the query weight (pre) or is weighted by the fold.
  virtual bool value_weighted() const { return false; }
  // The folded mean, before it is returned (pre caps it at 1).
  virtual double finish(double mean) const { return mean; }

 private:
  std::string name_;
};

// Normalised discounted cumulative gain, gains 2^y - 1.
class Ndcg final : public RankingMetric {
 public:
  Ndcg(std::string name, std::optional<std::uint64_t> cutoff)
      : RankingMetric(std::move(name)), cutoff_(cutoff) {}

 private:
  std::optional<double> query_value(std::span<const float> preds, std::span<const float> labels,
                                    const Weights& weights, std::uint64_t first,
                                    std::uint64_t end) const override;
  std::optional<std::uint64_t> cutoff_;
};

// Average precision over the top rows, relevance a label above 0, divided by the
// relevant rows of the whole query.
class MeanAveragePrecision final : public RankingMetric {
 public:
  MeanAveragePrecision(std::string name, std::optional<std::uint64_t> cutoff)
      : RankingMetric(std::move(name)), cutoff_(cutoff) {}

 private:
  std::optional<double> query_value(std::span<const float> preds, std::span<const float> labels,
                                    const Weights& weights, std::uint64_t first,
                                    std::uint64_t end) const override;
  std::optional<std::uint64_t> cutoff_;
};

// Share of relevant rows among the top k (labels 0 or 1); the result is at most 1.
class Precision final : public RankingMetric {
 public:
  Precision(std::string name, std::uint64_t k) : RankingMetric(std::move(name)), k_(k) {}

 private:
  std::optional<double> query_value(std::span<const float> preds, std::span<const float> labels,
                                    const Weights& weights, std::uint64_t first,
                                    std::uint64_t end) const override;
  bool labels_ok(std::span<const float> labels) const override;
  bool value_weighted() const override { return true; }
  double finish(double mean) const override { return 1.0 < mean ? 1.0 : mean; }
  std::uint64_t k_;
};

}  // namespace tervane::metric
