#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#include "prelude.glsl"

// Adds the slices' partial histograms of one bin in 64-bit integers and joins the high and
// low parts again.

layout(local_size_x = LINEAR_THREADS) in;

layout(std140, binding = 0) uniform MergeArgs {
  uint slices;
  uint total_bins;
  uint pad0;
  uint pad1;
} ma;
layout(std430, binding = 1) readonly buffer Partials { ivec4 partials[]; };
layout(std430, binding = 2) writeonly buffer Histogram { i64vec2 hist[]; };

void main() {
  const uint b = gl_GlobalInvocationID.y * GRID_X + gl_GlobalInvocationID.x;
  if (b >= ma.total_bins) return;
  int64_t grad_hi = 0l;
  int64_t grad_lo = 0l;
  int64_t hess_hi = 0l;
  int64_t hess_lo = 0l;
  for (uint s = 0u; s < ma.slices; ++s) {
    const ivec4 p = partials[s * ma.total_bins + b];
    // High parts are signed; low parts are unsigned counters below 2^32.
    grad_hi += int64_t(p.x);
    grad_lo += int64_t(uint(p.y));
    hess_hi += int64_t(p.z);
    hess_lo += int64_t(uint(p.w));
  }
  hist[b] = i64vec2(grad_hi * 65536l + grad_lo, hess_hi * 65536l + hess_lo);
}
