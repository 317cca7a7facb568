#pragma once
// A metric around a user callback, with its own name and direction.
#include <functional>
#include <span>
#include <string>

#include "metric/metric.h"

namespace tervane::metric {

class CustomMetric final : public Metric {
 public:
  using Callback =
      std::function<double(std::span<const float> preds, std::span<const float> labels,
                           Weights weights)>;

  CustomMetric(std::string name, Callback callback, bool maximize)
      : name_(std::move(name)), callback_(std::move(callback)), maximize_(maximize) {}

  std::string_view name() const override { return name_; }
  bool maximize() const override { return maximize_; }
  // NaN without calling back when the labels are empty or outnumber the predictions, the
  // prediction count is not a whole multiple of the label count, or the weight count
  // differs from the label count.
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
  double eval_grouped(std::span<const float> preds, std::span<const float> labels,
                      Weights weights, const GroupInfo* groups) const override {
    return eval(preds, labels, weights);
  }
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override;
  bool supports_label_matrix() const override { return true; }
  void validate_info(const MetaInfo& info) const override {
    validate_labels_present(info, name_);
  }
  std::optional<std::uint64_t> prediction_width(const MetaInfo&) const override {
    return std::nullopt;
  }

 private:
  std::string name_;
  Callback callback_;
  bool maximize_;
};

}  // namespace tervane::metric
