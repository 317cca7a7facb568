#pragma once
// Which vector instruction set the block kernels run on. The baseline is x86-64 SSE2;
// kernels that need fused multiply-add use AVX2/FMA when the processor has it and
// otherwise a scalar twin with std::fma, which gives the same bits.
#include <cstdint>

namespace tervane::simd {

enum class Isa : std::uint8_t {
  Baseline = 0,  // SSE2; fused multiply-adds through std::fma
  Avx2Fma = 1,
};

bool supports(Isa isa) noexcept;
// The fastest instruction set this processor runs.
Isa best_isa() noexcept;

}  // namespace tervane::simd
