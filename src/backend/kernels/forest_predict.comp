#version 450
#extension GL_GOOGLE_include_directive : require
#include "prelude.glsl"

// Walks the selected trees for one row and adds their leaf values to the row's margins in
// tree order, each addition bit for bit the CPU's single-precision addition. Floats travel
// as bit patterns; every decision is taken on the bits.

layout(local_size_x = LINEAR_THREADS) in;

layout(std140, binding = 0) uniform PredictArgs {
  uint n_rows;
  uint n_cols;
  uint k;           // margins per row
  uint tree_begin;
  uint tree_end;    // exclusive
  uint soft;        // nonzero: every addition in integer arithmetic
  uint pad0;
  uint pad1;
} pa;

struct PTree {
  uint root;
  uint out_col;  // `output`: the margin column of a scalar tree
  uint vector;  // nonzero: leaves are vectors of k values
  uint pad;
};

// Compact node: x split slot (feature * 32, + 16 when missing goes right and the value is
// negated), y threshold key or first category index, z first child (a leaf's own index),
// w leaf value bits, leaf-vector offset, or for a categorical split
// (category range end) * 4 + 2 * (missing goes first) + 1.
layout(std430, binding = 1) readonly buffer Nodes { uvec4 nodes[]; };
layout(std430, binding = 2) readonly buffer Categories { uint categories[]; };
layout(std430, binding = 3) readonly buffer LeafVectors { uint leaf_vectors[]; };
layout(std430, binding = 4) readonly buffer Trees { PTree trees[]; };
layout(std430, binding = 5) readonly buffer RowValues { uint rows[]; };
layout(std430, binding = 6) buffer Margins { uint margins[]; };

const uint SIGN = 0x80000000u;
const uint ABS = 0x7FFFFFFFu;
const uint MANT = 0x7FFFFFu;
const uint QUIET = 0x400000u;

uint exponent_of(uint bits) { return (bits >> 23) & 0xFFu; }

bool is_nan(uint bits) { return exponent_of(bits) == 255u && (bits & MANT) != 0u; }

// The compact forest's monotone unsigned key: NaN lowest, -0 equal to +0.
uint key_of(uint bits) {
  if (is_nan(bits)) return 0u;
  if (bits == SIGN) bits = 0u;
  return (bits & SIGN) != 0u ? bits ^ 0xFFFFFFFFu : bits ^ SIGN;
}

// Saturating float-to-u32 conversion of a present value, decided on the bits.
uint category_of(uint bits) {
  if ((bits & SIGN) != 0u) return 0u;
  if (exponent_of(bits) >= 159u) return 0xFFFFFFFFu;
  return uint(uintBitsToFloat(bits));
}

bool cat_in_set(uint begin, uint end, uint cat) {
  for (uint i = begin; i < end; ++i) {
    if (categories[i] == cat) return true;
  }
  return false;
}

// binary32 addition in integer arithmetic: round to nearest, ties to even, subnormals kept.
uint soft_add(uint a, uint b) {
  uint x = a;
  uint y = b;
  if ((b & ABS) > (a & ABS)) {
    x = b;
    y = a;
  }
  const uint ex = exponent_of(x);
  const uint ey = exponent_of(y);
  if (ex == 255u) {
    if ((x & MANT) != 0u) return x | QUIET;
    if (ey == 255u) {
      if ((y & MANT) != 0u) return y | QUIET;
      if (((x ^ y) & SIGN) != 0u) return 0x7FC00000u;
    }
    return x;
  }
  if ((y & ABS) == 0u) {
    if ((x & ABS) == 0u) return x & y;
    return x;
  }
  // Significands with six extra bits below; the hidden bit sits at bit 29.
  uint mx = (x & MANT) << 6;
  uint my = (y & MANT) << 6;
  int e = 1;
  int e_y = 1;
  if (ex != 0u) {
    mx |= 1u << 29;
    e = int(ex);
  }
  if (ey != 0u) {
    my |= 1u << 29;
    e_y = int(ey);
  }
  const uint shift = uint(e - e_y);
  if (shift >= 32u) {
    my = my != 0u ? 1u : 0u;
  } else if (shift > 0u) {
    const uint lost = my & ((1u << shift) - 1u);
    my = (my >> shift) | (lost != 0u ? 1u : 0u);
  }
  const uint sign = x & SIGN;
  uint m;
  if (sign == (y & SIGN)) {
    m = mx + my;
    if ((m & (1u << 30)) != 0u) {
      m = (m >> 1) | (m & 1u);
      e += 1;
    }
  } else {
    m = mx - my;
    if (m == 0u) return 0u;
    const int lz = 31 - findMSB(m);
    const int s = min(lz - 2, e - 1);
    if (s > 0) {
      m <<= uint(s);
      e -= s;
    }
  }
  uint kept = m >> 6;
  const uint extra = m & 0x3Fu;
  if (extra > 0x20u || (extra == 0x20u && (kept & 1u) != 0u)) kept += 1u;
  if ((kept & (1u << 24)) != 0u) {
    kept >>= 1;
    e += 1;
  }
  if (e >= 255) return sign | 0x7F800000u;
  if ((kept & (1u << 23)) == 0u) return sign | kept;
  return sign | (uint(e) << 23) | (kept & MANT);
}

// The adapter's own addition where operands and sum are normal numbers, else soft_add.
uint add_f32(uint a, uint b) {
  if (pa.soft == 0u) {
    const uint ea = exponent_of(a);
    const uint eb = exponent_of(b);
    if (ea >= 1u && ea <= 254u && eb >= 1u && eb <= 254u) {
      precise float s = uintBitsToFloat(a) + uintBitsToFloat(b);
      const uint bits = floatBitsToUint(s);
      const uint es = exponent_of(bits);
      if (es >= 1u && es <= 254u) return bits;
    }
  }
  return soft_add(a, b);
}

void main() {
  const uint r = gl_GlobalInvocationID.y * GRID_X + gl_GlobalInvocationID.x;
  if (r >= pa.n_rows) return;
  const uint row_start = r * pa.n_cols;
  const uint k = pa.k;
  const bool scalar = k == 1u;
  uint acc = scalar ? margins[r] : 0u;
  for (uint t = pa.tree_begin; t < pa.tree_end; ++t) {
    const PTree tree = trees[t];
    uint idx = tree.root;
    uvec4 node = nodes[idx];
    while (node.z != idx) {
      uint v = rows[row_start + node.x / 32u];
      bool first;
      if ((node.w & 1u) != 0u) {
        first = is_nan(v) ? (node.w & 2u) != 0u : cat_in_set(node.y, node.w / 4u, category_of(v));
      } else {
        if ((node.x & 16u) != 0u) v ^= SIGN;
        first = key_of(v) <= node.y;
      }
      idx = first ? node.z : node.z + 1u;
      node = nodes[idx];
    }
    if (scalar) {
      // One margin per row: a vector leaf holds one value, which joins the accumulator.
      acc = add_f32(acc, tree.vector != 0u ? leaf_vectors[node.w] : node.w);
    } else if (tree.vector != 0u) {
      for (uint j = 0u; j < k; ++j) {
        margins[r * k + j] = add_f32(margins[r * k + j], leaf_vectors[node.w + j]);
      }
    } else {
      const uint o = r * k + tree.out_col;
      margins[o] = add_f32(margins[o], node.w);
    }
  }
  if (scalar) margins[r] = acc;
}
