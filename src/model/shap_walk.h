#pragma once
// The QuadratureTreeSHAP walk. Every root-to-leaf path carries a polynomial, kept as its
// values at the 8 rule nodes; going down an edge multiplies it by the edge's term
// (1 + x (z - 1), z the feature's path factor) and divides out the term the feature had
// higher up. Coming back up an edge, the subtree's values R give the edge's contribution
// A(z) - A(g), A(y) = sum_q R[q] (y - 1) / (1 + x_q (y - 1)). Both children of every node
// are walked, so a tree costs its size.
//
// The walk is iterative with one frame per level, so a deep tree needs heap, not stack.
// Walk<F, N> walks N rows side by side (lane by lane the same arithmetic as one row); the
// formulation F decides what an edge's return adds: Additive collects contributions,
// the interaction formulation also pairs the edge with the other features of the path.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/shap_forest.h"
#include "model/shap_rule.h"
#include "panic.h"
#include "tree/categories.h"

namespace tervane::model::shap {

// A path factor of a feature that is not on the path.
inline constexpr double kAbsent = -999.0;

// Whether a value (NaN: missing) goes to the left child of a split node.
inline bool goes_left(const ShapNode& n, float x, const std::uint32_t* categories) {
  if (x != x) return n.default_left;
  if (!n.categorical) return x < n.threshold;
  const std::uint32_t code = tree::category_code(x);
  for (std::uint32_t i = n.cat_begin; i < n.cat_end; ++i) {
    if (categories[i] == code) return true;
  }
  return false;
}

// The first child is hot (taken by the row) when goes-left differs from the categorical flag.
inline bool first_hot(const ShapNode& n, float x, const std::uint32_t* categories) {
  return goes_left(n, x, categories) != n.categorical;
}

// The child polynomial `out` of the edge with ratio r to a hot or cold child, from the
// parent polynomial p and the feature's old factor o; returns the new factor z.
inline double child_polynomial(const QuadratureRule& rule, const float* p, float r, bool hot, double o, float* out) {
  const bool present = o != kAbsent;
  double z = 0.0;
  if (hot && !present) {
    z = 1.0f / r;
  } else if (hot) {
    const float g = static_cast<float>(o) / r;
    z = std::isfinite(g) ? static_cast<double>(g) : o / static_cast<double>(r);
  }
  const float zm1 = static_cast<float>(z) - 1.0f;
  for (std::size_t q = 0; q < kRulePoints; ++q) out[q] = p[q] * std::fma(rule.nodes[q], zm1, 1.0f);
  if (!present) return z;
  const float om1 = static_cast<float>(o) - 1.0f;
  if (om1 == 0.0f) return z;
  for (std::size_t q = 0; q < kRulePoints; ++q) {
    const float d = std::fma(rule.nodes[q], om1, 1.0f);
    if (std::isfinite(out[q]) && std::isfinite(d)) {
      out[q] = out[q] / d;
    } else {
      const double x = rule.nodes[q];
      out[q] = static_cast<float>(static_cast<double>(p[q]) * std::fma(z - 1.0, x, 1.0) / std::fma(o - 1.0, x, 1.0));
    }
  }
  return z;
}

// A(z) - A(g) in f64, for edges whose f32 sums overflow or turn NaN.
inline float edge_delta_f64(const QuadratureRule& rule, const float* r, double z, double g) {
  const auto a = [&](double y) {
    double sum = 0.0;
    if (y == 1.0) return sum;
    for (std::size_t q = 0; q < kRulePoints; ++q) {
      sum += static_cast<double>(r[q]) * (y - 1.0) / std::fma(static_cast<double>(rule.nodes[q]), y - 1.0, 1.0);
    }
    return sum;
  };
  return static_cast<float>(a(z) - a(g));
}

// The contribution of an edge with new factor z and old factor g (1 when absent), from
// the subtree values r: A(z), then the terms of A(g) subtracted one by one.
inline float edge_delta(const QuadratureRule& rule, const float* r, double z, double g) {
  float delta = 0.0f;
  if (z != 1.0) {
    const float zm1 = static_cast<float>(z) - 1.0f;
    for (std::size_t q = 0; q < kRulePoints; ++q) delta = delta + (r[q] * zm1) / std::fma(rule.nodes[q], zm1, 1.0f);
  }
  if (g != 1.0) {
    const float gm1 = static_cast<float>(g) - 1.0f;
    for (std::size_t q = 0; q < kRulePoints; ++q) delta = delta - (r[q] * gm1) / std::fma(rule.nodes[q], gm1, 1.0f);
  }
  if (!std::isfinite(delta)) delta = edge_delta_f64(rule, r, z, g);
  return delta;
}

// One level of the walk for N rows: the node's polynomial and reach, its subtree values so
// far, and the edge being walked below it (its feature's old and new factors).
template <std::size_t N>
struct Frame {
  float poly[N][kRulePoints];
  float sub[N][kRulePoints];
  float reach[N];
  double old_factor[N];
  double new_factor[N];
  bool first_hot[N];
  std::int32_t node;
  std::uint8_t stage;  // 0: first child next, 1: second child next, 2: done
};

// The rows' values, path factors and scratch: feature f of lane l at f * N + l.
template <class F, std::size_t N>
class Walk {
 public:
  explicit Walk(const QuadratureRule& rule) : rule_(rule) {}

  // Frames for trees of up to `max_depth` levels below the root.
  void reserve(std::uint32_t max_depth) { frames_.resize(static_cast<std::size_t>(max_depth) + 1); }

  // Walks one tree (not a single leaf) for the N rows; every path factor is kAbsent before
  // and after.
  void tree(const ShapTree& t, const float* values, double* path, F& form) {
    const ShapNode* nodes = t.nodes.data();
    const std::uint32_t* cats = t.categories.data();
    TERVANE_CHECK(frames_.size() > t.max_depth, "walk frames shallower than the tree");
    Frame<N>* fr = frames_.data();
    fr[0].node = 0;
    fr[0].stage = 0;
    for (std::size_t l = 0; l < N; ++l) {
      for (std::size_t q = 0; q < kRulePoints; ++q) fr[0].poly[l][q] = 1.0f;
      fr[0].reach[l] = 1.0f;
      fr[0].first_hot[l] = first_hot(nodes[0], values[nodes[0].feature * N + l], cats);
    }
    std::size_t top = 0;
    for (;;) {
      Frame<N>& f = fr[top];
      const ShapNode& n = nodes[f.node];
      if (f.stage == 2) {
        if (top == 0) return;
        --top;
        finish(fr[top], nodes, f.sub, path, form);
        continue;
      }
      const bool second = f.stage == 1;
      ++f.stage;
      const std::int32_t c = second ? n.second : n.first;
      const float ratio = second ? n.second_ratio : n.first_ratio;
      const ShapNode& cn = nodes[c];
      float(*poly)[kRulePoints] = cn.is_leaf() ? leaf_ : fr[top + 1].poly;
      for (std::size_t l = 0; l < N; ++l) {
        double& slot = path[n.feature * N + l];
        const double o = slot;
        const double z = child_polynomial(rule_, f.poly[l], ratio, f.first_hot[l] != second, o, poly[l]);
        f.old_factor[l] = o;
        f.new_factor[l] = z;
        slot = z;
      }
      form.on_push(n.feature, f.old_factor, f.new_factor);
      if (cn.is_leaf()) {
        for (std::size_t l = 0; l < N; ++l) {
          const float scaled = cn.leaf_value * (f.reach[l] * ratio);
          for (std::size_t q = 0; q < kRulePoints; ++q) leaf_[l][q] = (poly[l][q] * scaled) * rule_.weights[q];
        }
        finish(f, nodes, leaf_, path, form);
        continue;
      }
      Frame<N>& cf = fr[top + 1];
      cf.node = c;
      cf.stage = 0;
      for (std::size_t l = 0; l < N; ++l) {
        cf.reach[l] = f.reach[l] * ratio;
        cf.first_hot[l] = first_hot(cn, values[cn.feature * N + l], cats);
      }
      ++top;
    }
  }

 private:
  // Back up the edge below `parent`: the formulation takes the subtree values, the path
  // factor is restored, and the values join the parent's.
  void finish(Frame<N>& parent, const ShapNode* nodes, const float (*r)[kRulePoints], double* path, F& form) {
    const std::uint32_t feature = nodes[parent.node].feature;
    for (std::size_t l = 0; l < N; ++l) {
      const double o = parent.old_factor[l];
      form.on_return(feature, l, r[l], parent.new_factor[l], o == kAbsent ? 1.0 : o);
      path[feature * N + l] = o;
    }
    form.on_pop(feature);
    for (std::size_t l = 0; l < N; ++l) {
      for (std::size_t q = 0; q < kRulePoints; ++q) {
        parent.sub[l][q] = parent.stage == 1 ? r[l][q] : parent.sub[l][q] + r[l][q];
      }
    }
  }

  const QuadratureRule& rule_;
  std::vector<Frame<N>> frames_;
  float leaf_[N][kRulePoints];
};

// Contributions: each edge's A(z) - A(g) added to its feature's scratch (f * N + lane).
template <std::size_t N>
struct Additive {
  const QuadratureRule& rule;
  float* scratch;

  void on_push(std::uint32_t, const double*, const double*) {}
  void on_return(std::uint32_t feature, std::size_t lane, const float* r, double z, double g) {
    float& s = scratch[feature * N + lane];
    s = s + edge_delta(rule, r, z, g);
  }
  void on_pop(std::uint32_t) {}
};

}  // namespace tervane::model::shap
