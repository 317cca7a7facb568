#pragma once
// The "TVDM" v1 container of a DiffusionModel: the native model's framing (magic, version,
// sections block, XXH64 trailer, zstd seal) with the model's settings as named sections and
// its boosted models as raw native "TVM" frames.
#include <string>
#include <string_view>

#include "diffusion/model.h"

namespace tervane::diffusion::format {

inline constexpr std::string_view kKind = "diffusion model";

// The 25 section names the reader keeps.
bool is_known(std::string_view name) noexcept;

std::string write(const DiffusionModel& model);
// Sealed or raw; the result passed DiffusionModel::validate.
DiffusionModel read(std::string_view bytes);

}  // namespace tervane::diffusion::format
