#include "inference/dense_kernels.h"

#include <algorithm>
#include <cstring>

#include "simd/isa.h"

namespace tervane::inference::kernels {
namespace {

// The baseline build passes four-lane vectors between inline helpers of this file only,
// so the ABI note about 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
namespace base_path {
#include "inference/dense_kernels.inc"
}  // namespace base_path

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2_path {
#include "inference/dense_kernels.inc"
}  // namespace avx2_path
#pragma GCC pop_options
#endif

bool use_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = simd::supports(simd::Isa::Avx2Fma) && simd::best_isa() == simd::Isa::Avx2Fma;
  return avx2;
#else
  return false;
#endif
}

}  // namespace

void axpy(double a, const double* x, double* y, std::size_t len) {
#if defined(__x86_64__)
  if (use_avx2()) return avx2_path::axpy(a, x, y, len);
#endif
  base_path::axpy(a, x, y, len);
}

void gram_rows(const double* x, std::size_t rows, std::size_t r, double* g, double* s) {
#if defined(__x86_64__)
  if (use_avx2()) return avx2_path::gram_rows(x, rows, r, g, s);
#endif
  base_path::gram_rows(x, rows, r, g, s);
}

void project_rows(const double* k, std::size_t b, std::size_t n, const double* z, std::size_t r,
                  double* p) {
#if defined(__x86_64__)
  if (use_avx2()) return avx2_path::project_rows(k, b, n, z, r, p);
#endif
  base_path::project_rows(k, b, n, z, r, p);
}

}  // namespace tervane::inference::kernels
