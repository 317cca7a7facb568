/*
 * Wraps the model's uncertainty predictions for Python: a per-row distribution, virtual-ensemble
 * members, and a split of uncertainty into blocks. Each method parses and checks its arguments
 * first, runs the model call in the pool, and then converts the result with the lock held. Any
 * failure returns nullptr with the exception set.
 */
#include "booster_uncertainty.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "args.h"
#include "booster.h"
#include "booster_predict.h"
#include "call.h"
#include "data.h"
#include "data/dmatrix.h"
#include "distributions.h"
#include "errors.h"
#include "model/uncertainty.h"
#include "ref.h"

namespace tervane::py::booster {
namespace {

using model::BoostedModel;
using model::Predictions;

// (rows,) for width 1, else (rows, width); None for an absent block.
PyObject* block_array(std::optional<Predictions<double>>&& block) {
  // Py_RETURN_NONE returns a new reference, matching the new arrays returned on the other paths.
  if (!block) Py_RETURN_NONE;
  if (block->width == 1) return data::to_numpy(std::move(block->values), {block->rows});
  return data::to_numpy(std::move(block->values), {block->rows, block->width});
}

}  // namespace

PyObject* predict_distribution(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "predict_distribution", {"data", "iteration_range"}, 1);
    if (!in) return nullptr;
    const auto [data_obj, range_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto matrix = step([&] { return matrix_arg(data_obj, "data"); });
    const auto iterations = step([&] { return iteration_range(range_obj, m); });
    if (!step.ok()) return nullptr;
    auto rows = run_in_pool([&] { return m.predict_distribution(**matrix, *iterations); });
    if (!rows) return nullptr;
    // An empty result is refused rather than handed to distributions::wrap.
    if (rows->empty()) {
      errors::raise(errors::refuse("no rows to predict distributions for"));
      return nullptr;
    }
    return distributions::wrap(std::move(*rows));
  });
}

PyObject* predict_virtual_ensembles(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in =
        args::parse<3>(args, kwargs, "predict_virtual_ensembles", {"data", "count", "output_margin"});
    if (!in) return nullptr;
    const auto [data_obj, count_obj, margin_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto matrix = step([&] { return matrix_arg(data_obj, "data"); });
    const auto count = step([&] { return args::u64(count_obj, "count"); });
    const auto margin = step([&] { return args::boolean(margin_obj, "output_margin"); });
    if (!step.ok()) return nullptr;
    auto ve = run_in_pool([&] { return m.predict_virtual_ensembles(**matrix, *count); });
    if (!ve) return nullptr;
    const std::uint64_t members = ve->member_rounds.size();
    // With output_margin set, only the margins are kept and shaped by n_outputs; otherwise only
    // the predictions are kept, shaped by width.
    const std::uint64_t width = *margin ? ve->n_outputs : ve->width;
    std::vector<float> kept = std::move(*margin ? ve->margins : ve->predictions);
    // Swapping with an empty vector frees the unused block's memory before the NumPy array is
    // built.
    std::vector<float>().swap(*margin ? ve->predictions : ve->margins);
    const Ref rounds(PyList_New(static_cast<Py_ssize_t>(members)));
    if (!rounds) return nullptr;
    for (std::uint64_t i = 0; i < members; ++i) {
      PyObject* item = PyLong_FromUnsignedLongLong(ve->member_rounds[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(rounds.get(), static_cast<Py_ssize_t>(i), item);
    }
    // Shape is (members, rows) plus width when width is not 1; e.g. 4 members, 100 rows and width
    // 1 give (4, 100).
    std::vector<std::uint64_t> shape{members, ve->rows};
    if (width != 1) shape.push_back(width);
    const Ref array(data::to_numpy(std::move(kept), std::span<const std::uint64_t>(shape)));
    if (!array) return nullptr;
    // PyTuple_Pack adds its own references, and the Refs then drop theirs.
    return PyTuple_Pack(2, array.get(), rounds.get());
  });
}

PyObject* predict_uncertainty(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "predict_uncertainty", {"data", "count"});
    if (!in) return nullptr;
    const auto [data_obj, count_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto matrix = step([&] { return matrix_arg(data_obj, "data"); });
    const auto count = step([&] { return args::u64(count_obj, "count"); });
    if (!step.ok()) return nullptr;
    auto u = run_in_pool([&] { return m.predict_uncertainty(**matrix, *count); });
    if (!u) return nullptr;
    // Each block is built only after the one before it succeeds. A failure at any stage leaves
    // total null, and the Refs free the blocks already made.
    const Ref mean(block_array(std::move(u->mean)));
    const Ref knowledge(mean ? block_array(std::move(u->knowledge)) : nullptr);
    const Ref data_part(knowledge ? block_array(std::move(u->data)) : nullptr);
    const Ref total(data_part ? block_array(std::move(u->total)) : nullptr);
    if (!total) return nullptr;
    // The tuple order is mean, knowledge, data, total; each item is None where the model gave no
    // block.
    return PyTuple_Pack(4, mean.get(), knowledge.get(), data_part.get(), total.get());
  });
}

}  // namespace tervane::py::booster
