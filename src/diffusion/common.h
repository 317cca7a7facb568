#pragma once
// What both generative models need of their input and their buffers: the refusal of meta
// information they cannot use, a dense float32 copy of the features with missing cells as
// NaN, and zero-filled buffers whose failure to allocate is a parameter error.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "data/dmatrix.h"
#include "error.h"

namespace tervane::diffusion {

namespace fit {

// InvalidData "{model} models do not support {what}" for instance weights, base margins,
// ranking groups, label bounds and feature weights, checked in that order.
void refuse_meta_information(const data::DMatrix& data, const char* model);

// rows x columns float32, row-major; every missing cell (the matrix's marker, or absent in
// CSR) is NaN.
std::vector<float> dense_features(const data::DMatrix& data);

}  // namespace fit

namespace process {

[[noreturn]] void out_of_memory(const char* key, std::uint64_t count);

// `count` zeros, or InvalidParameter on `key` "{} values do not fit in memory".
template <class T>
std::vector<T> try_zeros(std::uint64_t count, const char* key) {
  try {
    return std::vector<T>(count);
  } catch (const std::bad_alloc&) {
    out_of_memory(key, count);
  } catch (const std::length_error&) {
    out_of_memory(key, count);
  }
}

// try_zeros on `n_imputations`.
std::vector<float> try_filled(std::uint64_t count);

}  // namespace process

}  // namespace tervane::diffusion
