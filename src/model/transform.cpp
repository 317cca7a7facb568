/*
 * Turns a model's margins into predictions in place. for_objective chooses the kind once from the
 * objective, and apply then does one of three things: it leaves the values alone, it runs the
 * loss's pred_transform over the buffer (in row-sized chunks on the thread pool when the buffer is
 * large), or it reduces each row to the index of its first maximum. The argmax case compacts its
 * results to the front of the buffer and reports the new width of 1.
 */
#include "model/transform.h"

#include "error.h"
#include "model/objective.h"
#include "objective/loss.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::model {
namespace {

constexpr std::size_t kChunkRows = 4096;
constexpr std::size_t kSerialMaxValues = 32767;

// Row r's result is written to values[r], so only the first `rows` entries are meaningful
// afterwards. The comparison is strict, so ties keep the earlier index. width must be non-zero,
// which apply checks before calling.
void argmax_rows(std::span<float> values, std::size_t width) {
  const std::size_t rows = values.size() / width;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * width;
    std::size_t best = 0;
    float top = row[0];
    for (std::size_t j = 1; j < width; ++j) {
      if (row[j] > top) {
        top = row[j];
        best = j;
      }
    }
    values[r] = static_cast<float>(best);  // r <= r * width: never ahead of unread rows
  }
}

}  // namespace

Transform Transform::for_objective(const ModelObjective& objective, std::uint64_t n_targets,
                                   double max_delta_step) {
  if (objective.is(objective::ObjectiveTag::MultiSoftmax)) return argmax();
  if (objective.objective() == nullptr) return identity();
  try {
    return elementwise(objective.build_loss(n_targets, max_delta_step));
  } catch (const TervaneError&) {
    return identity();  // validation reports it; predictions stay margins
  }
}

std::size_t Transform::apply(std::span<float> values, std::size_t width) const {
  switch (kind_) {
    case Kind::Identity:
      return width;
    case Kind::Elementwise: {
      // All four conditions must hold: more than one thread, more than 32767 values, and more than
      // 4096 full rows. For example, 20000 rows of width 3 is 60000 values, and 60000 / 4096 = 14
      // >= 3 and 60000 > 12288, so that buffer runs in parallel.
      const bool parallel = parallel::current_num_threads() > 1 &&
                            values.size() > kSerialMaxValues &&
                            values.size() / kChunkRows >= width &&
                            values.size() > kChunkRows * width;
      if (!parallel) {
        loss_->pred_transform(values);
        return width;
      }
      // Each chunk covers kChunkRows whole rows (kChunkRows * width values), so a row's values are
      // handed to pred_transform together.
      const std::size_t chunk = kChunkRows * width;
      parallel::parallel_for(0, values.size(), chunk, [&](std::size_t lo, std::size_t hi) {
        loss_->pred_transform(values.subspan(lo, hi - lo));
      });
      return width;
    }
    case Kind::Argmax:
      TERVANE_CHECK(width != 0, "argmax over rows of width 0");
      argmax_rows(values, width);
      // The caller must read the buffer as rows of width 1 from now on.
      return 1;
  }
  // Reached only when kind_ holds a value outside the enum.
  panic("transform kind out of range");
}

}  // namespace tervane::model
