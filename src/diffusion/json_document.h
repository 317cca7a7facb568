#pragma once
// The JSON document of a DiffusionModel: "method", "n_steps", "n_features", "n_outputs",
// "target_mean", "target_scale", "residualizer" (null or {"models", "center", "scale"}) and
// "regressor" (a native JSON model document), pretty-printed with two spaces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diffusion/model.h"
#include "json/source.h"

namespace tervane::diffusion {

struct UncheckedResidualizer {
  std::vector<model::BoostedModel> models;
  std::vector<double> center;
  std::vector<double> scale;
};

struct UncheckedDiffusionModel {
  Method method;
  std::uint64_t n_steps = 0;
  std::uint64_t n_features = 0;
  std::uint64_t n_outputs = 0;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<UncheckedResidualizer> residualizer;
  model::BoostedModel regressor;

  static UncheckedDiffusionModel deserialize(json::Source& src);
};

// Moves the fields over and validates.
DiffusionModel try_from(UncheckedDiffusionModel unchecked);

std::string write_json(const DiffusionModel& model);
DiffusionModel read_json(std::string_view text);

}  // namespace tervane::diffusion
