#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#include "prelude.glsl"

// Copies the fixed-point pairs of a node's rows into listing order, so that the scatter
// reads them sequentially.

layout(local_size_x = LINEAR_THREADS) in;

layout(std140, binding = 0) uniform GatherArgs {
  uint n;  // entries to gather
  uint pad0;
  uint pad1;
  uint pad2;
} ga;
layout(std430, binding = 1) readonly buffer RowList { uint rows[]; };
layout(std430, binding = 2) readonly buffer GradPairs { i64vec2 gpair[]; };
layout(std430, binding = 3) writeonly buffer Gathered { i64vec2 gathered[]; };

void main() {
  const uint i = gl_GlobalInvocationID.y * GRID_X + gl_GlobalInvocationID.x;
  if (i >= ga.n) return;
  gathered[i] = gpair[rows[i]];
}
