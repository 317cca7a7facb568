#pragma once
// SHAP contributions and interaction values with a chosen instruction set (the
// BoostedModel methods take the best one): the walks run on AVX2/FMA vectors or, on the
// baseline, lane by lane. Both give the same bits.
#include <vector>

#include "simd/isa.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::model {
class BoostedModel;
struct Iterations;
}  // namespace tervane::model

namespace tervane::model::shap {

std::vector<float> contributions(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations,
                                 simd::Isa isa);
std::vector<float> interactions(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations,
                                simd::Isa isa);

}  // namespace tervane::model::shap
