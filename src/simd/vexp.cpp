/*
 * Computes four exponentials at once. It uses the AVX2-FMA vector form only when that instruction
 * set is both requested and supported at run time, and otherwise goes lane by lane through
 * exp_approx.
 */
#include "simd/vexp.h"

#include "simd/lanes.h"

namespace tervane::simd {
namespace {

#if defined(__x86_64__)
TERVANE_TARGET_AVX2_FMA void exp4_fma(const float x[4], float out[4]) {
  _mm_storeu_ps(out, lanes::vector_exp<lanes::V4>(_mm_loadu_ps(x)));
}
#endif

}  // namespace

void exp_approx4(const float x[4], float out[4], Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::Avx2Fma && supports(Isa::Avx2Fma)) {
    exp4_fma(x, out);
    return;
  }
#endif
  for (int i = 0; i < 4; ++i) out[i] = exp_approx(x[i]);
}

}  // namespace tervane::simd
