/*
 * Gives the term each split's gain is measured against, using the same f32 weight and child term
 * that child scoring uses.
 */
#include "tree/gain.h"

namespace tervane::tree {

float parent_gain(const SplitConstants& c, const Bounds& b, const GradStats& node) {
  if (!(node.hess > 0.0)) return 0.0f;
  const float w = child_weight(c, b, node.grad, node.hess);
  return -child_term(c, node.grad, node.hess, w);
}

}  // namespace tervane::tree
