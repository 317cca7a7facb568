#pragma once
// A prediction result: rows x width values, row-major.
#include <cstdint>
#include <vector>

namespace tervane::model {

template <class T>
struct Predictions {
  std::vector<T> values;
  std::uint64_t rows = 0;
  std::uint64_t width = 0;
};

}  // namespace tervane::model
