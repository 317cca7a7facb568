#pragma once
// The process-wide CPU histogram backend handed to the builders when training runs on the CPU.
#include "tree/histogram/backend.h"

namespace tervane::tree::builder::hist_tree {

inline const tree::histogram::CpuBackend CPU_BACKEND{};

}  // namespace tervane::tree::builder::hist_tree
