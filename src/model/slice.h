#pragma once
// A new model of every `step`-th round of a range of another's rounds.
#include <cstdint>

#include "model/model.h"

namespace tervane::model {

// Rounds begin, begin + step, ... below end, their trees and tree weights copied in order,
// with the layout, intercepts and objective; no best iteration and no records. A model with
// model shrinkage slices to prefixes only. Errors name `slice`.
BoostedModel slice(const BoostedModel& model, std::uint64_t begin, std::uint64_t end, std::uint64_t step);

}  // namespace tervane::model
