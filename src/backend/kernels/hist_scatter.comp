#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#include "prelude.glsl"

// One workgroup sums one slice of the node's rows into one window of 256 bins. Workgroup x
// is the window, workgroup y the slice. The 64-bit fixed-point values are split into a
// signed high part (value >> 16) and a low part (value & 0xFFFF) so that 32-bit workgroup
// atomics stay exact within the host's row bound.

const uint THREADS = 256u;
layout(local_size_x = THREADS) in;

layout(std140, binding = 0) uniform ScatterArgs {
  uint n_node_rows;     // entries in the node's row listing
  uint rows_per_slice;  // rows one workgroup scans
  uint n_rows;          // dataset rows: the stride of the feature-major store
  uint total_bins;      // bins in one partial histogram
  uint wide;            // 1: 32-bit bins; 0: 16-bit bins packed two per word
  uint pad0;
  uint pad1;
  uint pad2;
} sa;

struct Window {
  uint feature;
  uint fs;     // the feature's first global bin
  uint nbins;  // the feature's bin count
  uint base;   // the window's first bin relative to fs
};

layout(std430, binding = 1) readonly buffer Bins { uint bins[]; };
layout(std430, binding = 2) readonly buffer RowList { uint rows[]; };
layout(std430, binding = 3) readonly buffer Gathered { i64vec2 grad[]; };
layout(std430, binding = 4) readonly buffer Windows { Window windows[]; };
layout(std430, binding = 5) writeonly buffer Partials { ivec4 partials[]; };

// Per window bin: gradient high, gradient low, hessian high, hessian low.
shared uint hist[WINDOW_BINS * 4u];

uint load_bin(uint idx) {
  if (sa.wide != 0u) return bins[idx];
  return (bins[idx >> 1u] >> (16u * (idx & 1u))) & 0xFFFFu;
}

// The low 32 bits of a 64-bit value.
uint low_word(int64_t v) { return unpackUint2x32(uint64_t(v)).x; }

void main() {
  const uint t = gl_LocalInvocationID.x;
  const Window w = windows[gl_WorkGroupID.x];
  const uint window_base = w.fs + w.base;
  const uint width = w.nbins > w.base ? min(WINDOW_BINS, w.nbins - w.base) : 0u;

  for (uint c = t; c < WINDOW_BINS * 4u; c += THREADS) hist[c] = 0u;
  barrier();

  const uint start = gl_WorkGroupID.y * sa.rows_per_slice;
  const uint len = start < sa.n_node_rows ? min(sa.rows_per_slice, sa.n_node_rows - start) : 0u;
  const uint column = w.feature * sa.n_rows;
  for (uint i = t; i < len; i += THREADS) {
    // Wrapping subtraction: the missing sentinel and bins of other windows land at or
    // beyond the width.
    const uint b = load_bin(column + rows[start + i]) - window_base;
    if (b < width) {
      const i64vec2 q = grad[start + i];
      atomicAdd(hist[4u * b + 0u], low_word(q.x >> 16));
      atomicAdd(hist[4u * b + 1u], low_word(q.x & 0xFFFFl));
      atomicAdd(hist[4u * b + 2u], low_word(q.y >> 16));
      atomicAdd(hist[4u * b + 3u], low_word(q.y & 0xFFFFl));
    }
  }
  barrier();

  // Every bin of the window is written, also by an empty slice, so the partials never
  // need clearing.
  const uint out_base = gl_WorkGroupID.y * sa.total_bins + window_base;
  for (uint b = t; b < width; b += THREADS) {
    partials[out_base + b] = ivec4(int(hist[4u * b]), int(hist[4u * b + 1u]),
                                   int(hist[4u * b + 2u]), int(hist[4u * b + 3u]));
  }
}
