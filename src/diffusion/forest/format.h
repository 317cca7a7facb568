#pragma once
// The "TVFF" v1 container of a ForestModel: the diffusion container's framing with the
// model's settings as named sections, the columns as parallel arrays, and its boosted
// models as raw native "TVM" frames.
#include <string>
#include <string_view>

#include "diffusion/forest/model.h"

namespace tervane::diffusion::forest::format {

inline constexpr std::string_view kKind = "forest model";

// The 17 section names the reader keeps.
bool is_known(std::string_view name) noexcept;

std::string write(const ForestModel& model);
// Sealed or raw; the result passed ForestModel::validate.
ForestModel read(std::string_view bytes);

}  // namespace tervane::diffusion::forest::format
