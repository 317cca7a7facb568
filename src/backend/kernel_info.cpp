/*
 * Maps each Kernel to its name and the number of bindings in its group 0; a value outside the four
 * named kernels falls through to the empty name and zero bindings.
 */
#include "backend/kernel_code.h"

namespace tervane::backend {

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::HistGather: return "hist_gather";
    case Kernel::HistScatter: return "hist_scatter";
    case Kernel::HistMerge: return "hist_merge";
    case Kernel::ForestPredict: return "forest_predict";
  }
  return "";
}

std::uint32_t kernel_bindings(Kernel kernel) {
  switch (kernel) {
    case Kernel::HistGather: return 4;
    case Kernel::HistScatter: return 6;
    case Kernel::HistMerge: return 3;
    case Kernel::ForestPredict: return 7;
  }
  return 0;
}

}  // namespace tervane::backend
