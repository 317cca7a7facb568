#include "simd/isa.h"

namespace tervane::simd {

bool supports(Isa isa) noexcept {
  switch (isa) {
    case Isa::Baseline:
      return true;
    case Isa::Avx2Fma:
#if defined(__x86_64__) || defined(__i386__)
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
  }
  return false;
}

Isa best_isa() noexcept {
  // __builtin_cpu_supports reads a table filled before main; cheap enough per call.
  return supports(Isa::Avx2Fma) ? Isa::Avx2Fma : Isa::Baseline;
}

}  // namespace tervane::simd
