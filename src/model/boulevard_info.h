#pragma once
// The record a Boulevard-trained model carries: the settings of the recursion that made
// its trees, read back by inference and honest refits.
#include <cstdint>
#include <optional>

#include "json/source.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::inference {

struct BoulevardInfo {
  double dropout = 0.0;
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
  std::optional<double> truncation;  // unset: offsets are not clamped
  std::uint64_t seed = 0;
  bool intercept_from_labels = false;

  // Ranges of the settings and the model they belong to; throws ModelFormat "invalid
  // Boulevard record: {}".
  void validate(const model::BoostedModel& model) const;

  // Object form (all seven keys required, unknown keys skipped, duplicates refused) or an
  // array of the seven values in field order.
  static BoulevardInfo read_json(json::Source& src);
};

// Null gives unset; anything else is read as a number.
std::optional<double> truncation_from_json(json::Source& src);

}  // namespace tervane::inference
