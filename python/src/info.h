#pragma once
// The `info` mapping of the DMatrix methods: labels, weights, base margins, query groups,
// label bounds, feature weights and categorical columns.
//
// Three stages: extract() reads the mapping into Info (borrowed arrays, two copied integer
// lists) with the interpreter lock held; Info::slices() turns it into plain views, still
// with the lock; InfoSlices::apply() attaches the fields to a core matrix on the pool,
// without the lock, through the core's validating setters.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data.h"
#include "data/dmatrix.h"

namespace tervane::py::info {

struct InfoSlices {
  std::optional<std::span<const float>> label;
  std::uint64_t label_width = 1;
  std::optional<std::span<const float>> base_margin;
  std::optional<std::pair<std::span<const float>, std::span<const float>>> label_bounds;
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const float>> feature_weights;
  std::optional<std::span<const std::uint64_t>> group;
  std::optional<std::span<const std::uint64_t>> categorical;

  // Every present field, in a fixed order, each validated against the ones before it.
  // Throws TervaneError. Touches no Python object.
  tervane::data::DMatrix apply(tervane::data::DMatrix&& matrix) const;
};

// Fields in the order they are looked up and extracted.
struct Info {
  std::optional<data::ArrayArg> label;
  std::optional<data::ArrayArg> weight;
  std::optional<data::ArrayArg> base_margin;
  std::optional<std::vector<std::uint64_t>> group;
  std::optional<std::pair<data::ArrayArg, data::ArrayArg>> label_bounds;
  std::optional<data::ArrayArg> feature_weights;
  std::optional<std::vector<std::uint64_t>> categorical;

  // Views of the borrowed arrays and the lists; valid while this Info lives.
  std::optional<InfoSlices> slices() const;
};

// The size of the matrix the info is for, as far as it is known when the info is read.
struct Shape {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// Reads the mapping; nothing, with the Python exception set, on failure. "categorical"
// must be present (None for no categorical columns); any other key may be missing. The two
// integer lists are read only as far as `shape` lets them pass: up to the first column out
// of range, and up to the first empty group or the group that takes the sum past the rows,
// so that apply() refuses them as it would the whole list.
std::optional<Info> extract(PyObject* info, Shape shape);

}  // namespace tervane::py::info
