#pragma once
// The JSON document of a ForestModel: "method", "n_t", "columns", "scales", "classes",
// "class_probs", "per_output" and "models" (native JSON model documents), pretty-printed
// with two spaces; and the JSON form of a ForestMethod ("flow" or {"diffusion": {...}}).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diffusion/forest/model.h"
#include "json/source.h"
#include "json/writer.h"

namespace tervane::diffusion::forest {

struct UncheckedForestModel {
  ForestMethod method;
  NoiseLevels n_t;
  std::vector<Column> columns;
  std::vector<Scale> scales;
  std::vector<double> classes;
  std::vector<double> class_probs;
  bool per_output = false;
  std::vector<model::BoostedModel> models;

  static UncheckedForestModel deserialize(json::Source& src);
};

// Moves the fields over and validates.
ForestModel try_from(UncheckedForestModel unchecked);

void write_method(json::Writer& writer, const ForestMethod& method);
ForestMethod read_method(json::Source& src);
// The compact text (no whitespace).
std::string method_to_json(const ForestMethod& method);

std::string write_json(const ForestModel& model);
ForestModel read_json(std::string_view text);

}  // namespace tervane::diffusion::forest
