#pragma once
// The process-wide CPU histogram backend handed to the builders when training runs on the CPU.
#include "tree/hist/backend.h"

namespace tervane::tree::builder::hist {

inline const tree::hist::CpuBackend CPU_BACKEND{};

}  // namespace tervane::tree::builder::hist
